// Word-processing documents: the paragraphs of the main document part,
// addressed as /body/p[N] in document order, then those of the headers and
// footers (/header[N]/p[K], /footer[N]/p[K]), the footnotes, the endnotes
// and the comments (/footnotes/p[K], /endnotes/p[K], /comments/p[K]).
// Paragraphs inside tables and content controls count; paragraphs inside a
// paragraph (text boxes) are part of their anchor's drawing, not of the
// story's text.
#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "common/text.h"
#include "common/unicode_text.h"
#include "document.h"
#include "json/writer.h"
#include "text_edit.h"
#include "xml.h"

namespace kw::docwright {

namespace {

// The same vocabulary has two namespace URIs, one for transitional and one for strict documents.
// load_story looks for either.
constexpr std::string_view kWordNs = "http://schemas.openxmlformats.org/wordprocessingml/2006/main";
constexpr std::string_view kStrictWordNs = "http://purl.oclc.org/ooxml/wordprocessingml/main";

// Qualified names under the prefix the part binds to the main namespace.
struct Names {
  // `w` is the prefix with its colon, so "w:" gives "w:p". The schema fixes the order of the
  // children of pPr and rPr, and Word may reject a file that breaks it. The lists spell out that
  // order for ensure_child, so a property added here has to be in its list at the right place.
  explicit Names(const std::string& w)
      : body(w + "body"), p(w + "p"), r(w + "r"), t(w + "t"), tab(w + "tab"), br(w + "br"), cr(w + "cr"),
        pPr(w + "pPr"), rPr(w + "rPr"), del(w + "del"), moveFrom(w + "moveFrom"), jc(w + "jc"),
        spacing(w + "spacing"), color(w + "color"), sz(w + "sz"), szCs(w + "szCs"), val(w + "val"),
        type(w + "type"), line(w + "line"), lineRule(w + "lineRule"),
        ppr_order(xml::order_of(w, {"pStyle", "keepNext", "keepLines", "pageBreakBefore", "framePr",
                                    "widowControl", "numPr", "suppressLineNumbers", "pBdr", "shd", "tabs",
                                    "suppressAutoHyphens", "kinsoku", "wordWrap", "overflowPunct", "topLinePunct",
                                    "autoSpaceDE", "autoSpaceDN", "bidi", "adjustRightInd", "snapToGrid", "spacing",
                                    "ind", "contextualSpacing", "mirrorIndents", "suppressOverlap", "jc",
                                    "textDirection", "textAlignment", "textboxTightWrap", "outlineLvl", "divId",
                                    "cnfStyle", "rPr", "sectPr", "pPrChange"})),
        rpr_order(xml::order_of(w, {"ins", "del", "moveFrom", "moveTo", "rStyle", "rFonts", "b", "bCs", "i", "iCs",
                                    "caps", "smallCaps", "strike", "dstrike", "outline", "shadow", "emboss",
                                    "imprint", "noProof", "snapToGrid", "vanish", "webHidden", "color", "spacing",
                                    "w", "kern", "position", "sz", "szCs", "highlight", "u", "effect", "bdr", "shd",
                                    "fitText", "vertAlign", "rtl", "cs", "em", "lang", "eastAsianLayout",
                                    "specVanish", "oMath", "rPrChange"})),
        p_order(xml::order_of(w, {"pPr"})),
        r_order(xml::order_of(w, {"rPr"})) {}

  std::string body, p, r, t, tab, br, cr, pPr, rPr, del, moveFrom, jc, spacing, color, sz, szCs, val, type, line,
      lineRule;
  // p_order and r_order hold one name each, because pPr must come first in its paragraph and rPr
  // first in its run.
  xml::Order ppr_order, rpr_order, p_order, r_order;
};

// One part whose paragraphs hold text of the document: the body, a header
// or footer, the footnotes, the endnotes or the comments.
struct Story {
  // Matched against the first step of a path in find(), and "body" also tells load_story to start
  // at the body element.
  std::string name;  // the path's first step: body, header, footer, footnotes, endnotes, comments
  size_t number = 0; // headers and footers count from 1 in the relationships' order; 0 for the others
  std::string part_name;
  // Null until load_story has succeeded; `n` and `paragraphs` may be used only after that.
  std::unique_ptr<XmlPart> part;
  // Kept per story, since each part can bind its own prefix to the main namespace.
  std::unique_ptr<Names> n;
  // Handles into part->doc, gathered once. Edits remove nodes only inside a paragraph, and no
  // paragraph listed here lies within another, so the handles and the numbers in paths hold for a
  // whole batch.
  std::vector<pugi::xml_node> paragraphs;

  // `paragraph` counts from 1. Number 2 and paragraph 3 in a header give "/header[2]/p[3]"; with
  // number 0 the brackets go, as in "/footnotes/p[3]".
  std::string path_of(size_t paragraph) const {
    return number ? fmt::format("/{}[{}]/p[{}]", name, number, paragraph) : fmt::format("/{}/p[{}]", name, paragraph);
  }
};

// The stories other than the body, by the relationship type's last word.
constexpr std::string_view kStoryTypes[] = {"header", "footer", "footnotes", "endnotes", "comments"};

// load() parses the body and lists the other stories, whose parts are parsed when a query or a
// path first needs them. Edits go straight into the parsed trees and mark the part dirty; flush()
// writes the dirty parts back to the package, and saving that to disk is the caller's job.
class WordDocument : public Document {
 public:
  WordDocument(Package& package) : package_(package) {}

  std::string_view selector() const override { return "paragraph"; }
  std::string_view kind() const override { return "document"; }

  // Searches the body first, then the other stories in the order load() listed them. It needs all
  // parts, so one that cannot be parsed fails the whole query rather than giving a partial list.
  Result<std::vector<Hit>, std::string> query(const Matcher& matcher) override {
    if (auto loaded = load(); !loaded) return err(std::move(loaded.error()));
    std::vector<Hit> hits;
    for (Story& story : stories_) {
      if (auto s = load_story(story); !s) return err(std::move(s.error()));
      for (size_t i = 0; i < story.paragraphs.size(); ++i) {
        std::string text = paragraph_text(*story.n, story.paragraphs[i]);
        // Empty paragraphs are no hits but still take a number, so that i + 1 stays the number
        // find() expects.
        if (!text.empty() && matcher.matches(text)) hits.push_back({story.path_of(i + 1), std::move(text)});
      }
    }
    return hits;
  }

  // Everything that can be refused is checked before the first edit, so a failed set leaves the
  // paragraph alone.
  Result<std::string, std::string> set(std::string_view path, const SetProps& props) override {
    if (auto loaded = load(); !loaded) return err(std::move(loaded.error()));
    auto found = find(path);
    if (!found) return err(std::move(found.error()));
    auto [story, p] = *found;
    const Names& n = *story->n;
    // Sizes are stored in half points, so the largest accepted value becomes 3276.
    if (props.font_size && *props.font_size > 1638) {
      return err(fmt::format("fontSize: {} points is out of range", decimal(*props.font_size)));
    }
    // The text goes in before the font settings, since it can create or remove runs and
    // for_each_run_properties formats the runs it finds at that time.
    if (const auto& text = props.new_text(false)) replace_text(n, p, kw::xml_storable_text(*text));
    if (props.alignment) set_alignment(n, p, *props.alignment);
    if (props.line_spacing) set_line_spacing(n, p, *props.line_spacing);
    if (props.font_color || props.font_size) {
      for_each_run_properties(n, p, [&](pugi::xml_node rpr) { set_run_format(n, rpr, props); });
    }
    story->part->dirty = true;
    return fmt::format("set {}: {}", path, props.names);
  }

  bool changed() const override {
    // Stories not yet parsed have no part and cannot have changed.
    return std::any_of(stories_.begin(), stories_.end(), [](const Story& s) { return s.part && s.part->dirty; });
  }

  Status flush() override {
    for (Story& s : stories_) {
      if (s.part && s.part->dirty) package_.put(s.part->name, xml::serialize(s.part->doc));
    }
    return {};
  }

  Status load() override {
    // The body is always the first story, so a filled list means loading is done. It is added only
    // after its part and the relationships were read, which leaves the list empty after a failure
    // and lets a later call try again.
    if (!stories_.empty()) return {};
    Story body;
    body.name = "body";
    body.part_name = package_.main_part();
    if (auto s = load_story(body); !s) return s;
    auto rels = package_.relationships(package_.main_part());
    if (!rels) return err(std::move(rels.error()));
    stories_.push_back(std::move(body));
    for (std::string_view type : kStoryTypes) {
      size_t count = 0;
      for (const Relationship& r : *rels) {
        // Only the end of the type is compared, because strict and transitional documents use
        // different URIs before it. The slash makes the last word match whole.
        if (r.external || !r.type.ends_with(std::string("/") + std::string(type))) continue;
        std::string part = Package::resolve(package_.main_part(), r.target);
        bool seen = std::any_of(stories_.begin(), stories_.end(), [&](const Story& s) { return s.part_name == part; });
        // A part already listed, or one the package lacks, is passed over without using up a
        // number. Header relationships to a.xml, a.xml and b.xml give header 1 for a.xml and
        // header 2 for b.xml.
        if (seen || !package_.has_part(part)) continue;
        bool numbered = type == "header" || type == "footer";
        // Footnotes, endnotes and comments have no number in their paths, so only the first part
        // of each type can be addressed.
        if (!numbered && count > 0) continue;
        // Growing the vector may move the stories, so this reference is good only for this round.
        // find() may hand out Story pointers because the list stops growing once load() is done.
        Story& story = stories_.emplace_back();
        story.name = type;
        story.number = numbered ? ++count : 0;
        story.part_name = std::move(part);
        count += numbered ? 0 : 1;
      }
    }
    return {};
  }

 private:

  // Parses the part on first use. story.part is set last, so after an error the story still counts
  // as not loaded.
  Status load_story(Story& story) {
    if (story.part) return {};
    auto part = load_part(package_, story.part_name);
    if (!part) return err(std::move(part.error()));
    pugi::xml_node root = (*part)->doc.document_element();
    story.n = std::make_unique<Names>(xml::prefix_for(root, {kWordNs, kStrictWordNs}, "w:"));
    // The main part keeps its paragraphs under a body element; in the other parts the search
    // starts at the root.
    pugi::xml_node top = root;
    if (story.name == "body") {
      top = root.child(story.n->body.c_str());
      if (!top) return err(fmt::format("part {} has no body", (*part)->name));
    }
    collect_paragraphs(*story.n, top, story.paragraphs);
    // Moving the pointer leaves the parsed document where it is, so the nodes just collected stay
    // valid.
    story.part = std::move(*part);
    return {};
  }

  static void collect_paragraphs(const Names& n, pugi::xml_node node, std::vector<pugi::xml_node>& out) {
    for (pugi::xml_node c = node.first_child(); c; c = c.next_sibling()) {
      if (c.type() != pugi::node_element) continue;
      // A paragraph is not searched further, which keeps text boxes out of the numbering. Any
      // other element is, so paragraphs in table cells and single notes are found at whatever
      // depth. Content deleted or moved away by a tracked change takes no numbers.
      if (xml::is(c, n.p)) {
        out.push_back(c);
      } else if (!xml::is(c, n.del) && !xml::is(c, n.moveFrom)) {
        collect_paragraphs(n, c, out);
      }
    }
  }

  Result<std::pair<Story*, pugi::xml_node>, std::string> find(std::string_view path) {
    auto steps = split_path(path);
    if (!steps) return err(std::move(steps.error()));
    auto bad = [&] {
      return err(fmt::format("not a paragraph path (/body/p[N], /header[N]/p[K], /footnotes/p[K] ...): {}",
                             text::quote_excerpt(path)));
    };
    // Index 0 stands for a step without a number, and a paragraph has to have one.
    if (steps->size() != 2 || (*steps)[1].name != "p" || (*steps)[1].index == 0) return bad();
    const PathStep& first = (*steps)[0];
    Story* story = nullptr;
    bool known = false;
    for (Story& s : stories_) {
      if (s.name != first.name) continue;
      known = true;
      // Unnumbered stories have number 0, so "/body/p[1]" matches while "/body[1]/p[1]" does not.
      if (s.number == first.index) story = &s;
    }
    // Tells a path to something absent from a malformed one. With two headers, "/header[3]/p[1]"
    // gives "no header 3: the document has 2"; "/comments/p[1]" without comments gives "the
    // document has no comments"; "/header/p[1]" has no number and is called not a paragraph path.
    if (!story) {
      bool numbered = first.name == "header" || first.name == "footer";
      if (numbered && first.index > 0) {
        size_t count = 0;
        for (const Story& s : stories_) count += s.name == first.name;
        return err(fmt::format("no {} {}: the document has {}", first.name, first.index, count));
      }
      if (!known && !numbered && first.index == 0 &&
          std::find(std::begin(kStoryTypes), std::end(kStoryTypes), first.name) != std::end(kStoryTypes)) {
        return err(fmt::format("the document has no {}", first.name));
      }
      return bad();
    }
    if (auto s = load_story(*story); !s) return err(std::move(s.error()));
    size_t index = (*steps)[1].index;
    if (index > story->paragraphs.size()) {
      // path_of(0) gives, say, "/header[2]/p[0]", and cutting at the last "/p[" leaves
      // "/header[2]". "the document" has no such mark, so rfind returns npos and the words stay
      // whole.
      std::string where = story->name == "body" ? "the document" : story->path_of(0);
      return err(fmt::format("no paragraph {}: {} has {}", index, where.substr(0, where.rfind("/p[")),
                             story->paragraphs.size()));
    }
    return std::pair{story, story->paragraphs[index - 1]};
  }

  static bool is_line_break(const Names& n, pugi::xml_node node) {
    if (xml::is(node, n.cr)) return true;
    if (!xml::is(node, n.br)) return false;
    // A missing attribute reads as empty, which means an ordinary line break. Page and column
    // breaks carry another type; they are not text, so a new text leaves them in place.
    std::string_view type = node.attribute(n.type.c_str()).value();
    return type.empty() || type == "textWrapping";
  }

  static bool is_text_piece(const Names& n, pugi::xml_node node) {
    return xml::is(node, n.t) || xml::is(node, n.tab) || is_line_break(n, node);
  }

  static std::string piece_text(const Names& n, pugi::xml_node node) {
    if (xml::is(node, n.t)) return node.text().get();
    // Expects a node that passed is_text_piece: what is neither text nor a tab is taken for a line
    // break.
    return xml::is(node, n.tab) ? "\t" : "\n";
  }

  // Calls `f` on every run of the paragraph whose text counts: runs nested
  // in links, insertions, fields and content controls, not deleted ones.
  template <class F>
  static void for_each_run(const Names& n, pugi::xml_node node, F&& f) {
    // Does not look inside a run, so a text box anchored in one keeps its own text to itself. `f`
    // must leave the run in the tree, because the walk goes on from it.
    for (pugi::xml_node c = node.first_child(); c; c = c.next_sibling()) {
      if (c.type() != pugi::node_element) continue;
      if (xml::is(c, n.r)) {
        f(c);
      } else if (!xml::is(c, n.del) && !xml::is(c, n.moveFrom) && !xml::is(c, n.pPr) && !xml::is(c, n.p)) {
        for_each_run(n, c, f);
      }
    }
  }

  // The text pieces of the paragraph in order: text, tabs, line breaks.
  static std::vector<pugi::xml_node> pieces_of(const Names& n, pugi::xml_node p) {
    std::vector<pugi::xml_node> pieces;
    for_each_run(n, p, [&](pugi::xml_node r) {
      for (pugi::xml_node c = r.first_child(); c; c = c.next_sibling()) {
        if (is_text_piece(n, c)) pieces.push_back(c);
      }
    });
    return pieces;
  }

  static std::string paragraph_text(const Names& n, pugi::xml_node p) {
    std::string text;
    // Text "Total", a tab and text "42" read as "Total\t42", even when they sit in three different
    // runs.
    for (pugi::xml_node piece : pieces_of(n, p)) text += piece_text(n, piece);
    return text;
  }

  // The changed stretches go into the runs where they begin; every other
  // run, link, field, bookmark and the paragraph's properties stay as they
  // were. Runs left without text and without anything else go, and so
  // does a link or insertion left empty by them.
  void replace_text(const Names& n, pugi::xml_node p, const std::string& text) {
    std::vector<pugi::xml_node> pieces = pieces_of(n, p);
    // A paragraph without text gets one new run at its end. It starts out empty, so first_child()
    // is null and append_text appends.
    if (pieces.empty()) {
      if (text.empty()) return;
      pugi::xml_node run = p.append_child(n.r.c_str());
      append_text(n, run, run.first_child(), text);
      return;
    }
    std::vector<std::string> old_texts;
    // old_texts[i] is the text of pieces[i]; the index passed to the callback below relies on
    // that.
    for (pugi::xml_node piece : pieces) old_texts.push_back(piece_text(n, piece));
    std::vector<pugi::xml_node> touched_runs;
    rewrite_changed_pieces(old_texts, text, [&](size_t i, const std::string& new_text) {
      pugi::xml_node piece = pieces[i];
      pugi::xml_node run = piece.parent();
      // The pieces of one run are neighbours in the list, so comparing with the last entry keeps a
      // run from being noted twice as long as they come in order.
      if (touched_runs.empty() || touched_runs.back() != run) touched_runs.push_back(run);
      // A text that stays plain text is changed inside its own element. One that is now empty or
      // holds a tab or line break is rebuilt: "a b" turned into "a\tb" becomes text, tab, text in
      // front of the old piece.
      if (xml::is(piece, n.t) && !new_text.empty() && new_text.find_first_of("\t\n") == std::string::npos) {
        xml::set_text(piece, new_text, true);
        return;
      }
      append_text(n, run, piece, new_text);
      // Removed only now, because the old piece marks the place where append_text inserts. With an
      // empty new text this removal is the whole change.
      run.remove_child(piece);
    });
    // Emptied runs go only after the rewriting, while the callback no longer needs the nodes in
    // `pieces`.
    for (pugi::xml_node r : touched_runs) {
      bool only_properties = true;
      for (pugi::xml_node c = r.first_child(); c; c = c.next_sibling()) {
        // Anything besides rPr, such as a drawing or a note reference, keeps the run even when its
        // text is gone.
        if (c.type() == pugi::node_element && !xml::is(c, n.rPr)) only_properties = false;
      }
      if (!only_properties) continue;
      pugi::xml_node parent = r.parent();
      parent.remove_child(r);
      // Climbs from the removed run and takes away each wrapper left without elements, so a link
      // around that single run goes too. Stopping at `p` keeps the paragraph itself, even an empty
      // one.
      while (parent != p && !has_element_child(parent)) {
        pugi::xml_node up = parent.parent();
        up.remove_child(parent);
        parent = up;
      }
    }
  }

  static bool has_element_child(pugi::xml_node n) {
    for (pugi::xml_node c = n.first_child(); c; c = c.next_sibling()) {
      if (c.type() == pugi::node_element) return true;
    }
    return false;
  }

  // The text as text elements, tabs and line breaks, inserted into the run
  // before `before` (at the end when it is null).
  static void append_text(const Names& n, pugi::xml_node run, pugi::xml_node before, const std::string& text) {
    auto add = [&](const std::string& qname) {
      return before ? run.insert_child_before(qname.c_str(), before) : run.append_child(qname.c_str());
    };
    size_t start = 0;
    // "a\t\nb" gives text "a", tab, break, text "b": nothing is added for the empty stretch
    // between the separators. The <= lets a text that ends in a separator, or an empty one, take a
    // last round that adds nothing and leaves by the break.
    while (start <= text.size()) {
      size_t end = text.find_first_of("\t\n", start);
      std::string_view piece = std::string_view(text).substr(start, end == std::string::npos ? std::string::npos
                                                                                              : end - start);
      if (!piece.empty()) xml::set_text(add(n.t), piece, true);
      if (end == std::string::npos) break;
      add(text[end] == '\t' ? n.tab : n.br);
      start = end + 1;
    }
  }

  static pugi::xml_node paragraph_properties(const Names& n, pugi::xml_node p) {
    return xml::ensure_child(p, n.pPr, n.p_order);
  }

  static void set_alignment(const Names& n, pugi::xml_node p, Align a) {
    // Indexed by Align, so the order must follow the enum. Justified text is called "both" in the
    // file format.
    static constexpr const char* kValues[] = {"left", "center", "right", "both"};
    pugi::xml_node jc = xml::ensure_child(paragraph_properties(n, p), n.jc, n.ppr_order);
    xml::set_attr(jc, n.val.c_str(), kValues[static_cast<int>(a)]);
  }

  static void set_line_spacing(const Names& n, pugi::xml_node p, double multiple) {
    pugi::xml_node spacing = xml::ensure_child(paragraph_properties(n, p), n.spacing, n.ppr_order);
    // With the rule "auto" the value counts 240ths of a line: 1.5 becomes 360. Both attributes are
    // set, because under another rule left from before the same number would be an absolute
    // height.
    xml::set_attr(spacing, n.line.c_str(), fmt::format("{}", std::lround(multiple * 240)));
    xml::set_attr(spacing, n.lineRule.c_str(), "auto");
  }

  // Every run's properties and the paragraph mark's, created when missing.
  template <class F>
  static void for_each_run_properties(const Names& n, pugi::xml_node p, F&& f) {
    std::vector<pugi::xml_node> runs;
    for_each_run(n, p, [&](pugi::xml_node r) { runs.push_back(r); });
    for (pugi::xml_node r : runs) f(xml::ensure_child(r, n.rPr, n.r_order));
    // The paragraph mark's properties sit inside pPr, hence ppr_order here. In a paragraph without
    // runs this is the only place the format can go.
    f(xml::ensure_child(paragraph_properties(n, p), n.rPr, n.ppr_order));
  }

  static void set_run_format(const Names& n, pugi::xml_node rpr, const SetProps& props) {
    if (props.font_color) {
      pugi::xml_node color = xml::ensure_child(rpr, n.color, n.rpr_order);
      // An existing colour may also carry theme attributes, which take precedence over the plain
      // value, so all of them are cleared first.
      color.remove_attributes();
      color.append_attribute(n.val.c_str()) = props.font_color->c_str();
    }
    if (props.font_size) {
      // Sizes are whole half points: 10.5 becomes 21, and 10.25 also rounds to 21. The second
      // element below holds the size for complex scripts such as Arabic, which would otherwise
      // keep the old one.
      std::string half_points = fmt::format("{}", std::lround(*props.font_size * 2));
      xml::set_attr(xml::ensure_child(rpr, n.sz, n.rpr_order), n.val.c_str(), half_points);
      xml::set_attr(xml::ensure_child(rpr, n.szCs, n.rpr_order), n.val.c_str(), half_points);
    }
  }

  // Not owned; the package has to outlive the document, which reads parts from it on demand and
  // writes them back in flush().
  Package& package_;
  std::vector<Story> stories_;  // the body first
};

}  // namespace

// Returns the document unloaded; it reads nothing from the package until one of its methods needs
// it.
std::unique_ptr<Document> open_word(Package& package) { return std::make_unique<WordDocument>(package); }

}  // namespace kw::docwright
