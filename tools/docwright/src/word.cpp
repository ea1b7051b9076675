// Word-processing documents: the paragraphs of the main document part,
// addressed as /body/p[N] in document order. Paragraphs inside tables and
// content controls count; paragraphs inside a paragraph (text boxes) are
// part of their anchor's drawing, not of the body's text.
#include <cmath>

#include <fmt/format.h>

#include "document.h"
#include "json/writer.h"
#include "xml.h"

namespace kw::docwright {

namespace {

constexpr std::string_view kWordNs = "http://schemas.openxmlformats.org/wordprocessingml/2006/main";
constexpr std::string_view kStrictWordNs = "http://purl.oclc.org/ooxml/wordprocessingml/main";

// Qualified names under the prefix the part binds to the main namespace.
struct Names {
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
  xml::Order ppr_order, rpr_order, p_order, r_order;
};

class WordDocument : public Document {
 public:
  WordDocument(Package& package) : package_(package) {}

  std::string_view selector() const override { return "paragraph"; }
  std::string_view kind() const override { return "document"; }

  Result<std::vector<Hit>, std::string> query(const Matcher& matcher) override {
    if (auto loaded = load(); !loaded) return err(std::move(loaded.error()));
    std::vector<Hit> hits;
    for (size_t i = 0; i < paragraphs_.size(); ++i) {
      std::string text = paragraph_text(paragraphs_[i]);
      if (!text.empty() && matcher.matches(text)) hits.push_back({fmt::format("/body/p[{}]", i + 1), std::move(text)});
    }
    return hits;
  }

  Result<std::string, std::string> set(std::string_view path, const SetProps& props) override {
    if (auto loaded = load(); !loaded) return err(std::move(loaded.error()));
    auto p = find(path);
    if (!p) return err(std::move(p.error()));
    if (props.font_size && *props.font_size > 1638) {
      return err(fmt::format("fontSize: {} points is out of range", decimal(*props.font_size)));
    }
    if (const auto& text = props.new_text(false)) replace_text(*p, *text);
    if (props.alignment) set_alignment(*p, *props.alignment);
    if (props.line_spacing) set_line_spacing(*p, *props.line_spacing);
    if (props.font_color || props.font_size) {
      for_each_run_properties(*p, [&](pugi::xml_node rpr) { set_run_format(rpr, props); });
    }
    part_->dirty = true;
    return fmt::format("set {}: {}", path, props.names);
  }

  bool changed() const override { return part_ && part_->dirty; }

  Status flush() override {
    if (changed()) package_.put(part_->name, xml::serialize(part_->doc));
    return {};
  }

  Status load() override {
    if (part_) return {};
    auto part = load_part(package_, package_.main_part());
    if (!part) return err(std::move(part.error()));
    part_ = std::move(*part);
    pugi::xml_node root = part_->doc.document_element();
    n_ = std::make_unique<Names>(xml::prefix_for(root, {kWordNs, kStrictWordNs}, "w:"));
    pugi::xml_node body = root.child(n_->body.c_str());
    if (!body) return err(fmt::format("part {} has no body", part_->name));
    collect_paragraphs(body);
    return {};
  }

 private:

  void collect_paragraphs(pugi::xml_node node) {
    for (pugi::xml_node c = node.first_child(); c; c = c.next_sibling()) {
      if (c.type() != pugi::node_element) continue;
      if (xml::is(c, n_->p)) {
        paragraphs_.push_back(c);
      } else if (!xml::is(c, n_->del) && !xml::is(c, n_->moveFrom)) {
        collect_paragraphs(c);
      }
    }
  }

  Result<pugi::xml_node, std::string> find(std::string_view path) {
    auto steps = split_path(path);
    if (!steps) return err(std::move(steps.error()));
    if (steps->size() != 2 || (*steps)[0].name != "body" || (*steps)[0].index != 0 || (*steps)[1].name != "p" ||
        (*steps)[1].index == 0) {
      return err(fmt::format("not a paragraph path (/body/p[N]): {}", json::debug_quote(path)));
    }
    size_t index = (*steps)[1].index;
    if (index > paragraphs_.size()) {
      return err(fmt::format("no paragraph {}: the document has {}", index, paragraphs_.size()));
    }
    return paragraphs_[index - 1];
  }

  bool is_line_break(pugi::xml_node n) const {
    if (xml::is(n, n_->cr)) return true;
    if (!xml::is(n, n_->br)) return false;
    std::string_view type = n.attribute(n_->type.c_str()).value();
    return type.empty() || type == "textWrapping";
  }

  bool is_text_piece(pugi::xml_node n) const { return xml::is(n, n_->t) || xml::is(n, n_->tab) || is_line_break(n); }

  // Calls `f` on every run of the paragraph whose text counts: runs nested
  // in links, insertions, fields and content controls, not deleted ones.
  template <class F>
  void for_each_run(pugi::xml_node node, F&& f) const {
    for (pugi::xml_node c = node.first_child(); c; c = c.next_sibling()) {
      if (c.type() != pugi::node_element) continue;
      if (xml::is(c, n_->r)) {
        f(c);
      } else if (!xml::is(c, n_->del) && !xml::is(c, n_->moveFrom) && !xml::is(c, n_->pPr) &&
                 !xml::is(c, n_->p)) {
        for_each_run(c, f);
      }
    }
  }

  std::string paragraph_text(pugi::xml_node p) const {
    std::string text;
    for_each_run(p, [&](pugi::xml_node r) {
      for (pugi::xml_node c = r.first_child(); c; c = c.next_sibling()) {
        if (xml::is(c, n_->t)) {
          text += c.text().get();
        } else if (xml::is(c, n_->tab)) {
          text += '\t';
        } else if (is_line_break(c)) {
          text += '\n';
        }
      }
    });
    return text;
  }

  bool has_text(pugi::xml_node r) const {
    for (pugi::xml_node c = r.first_child(); c; c = c.next_sibling()) {
      if (is_text_piece(c)) return true;
    }
    return false;
  }

  // Keeps the paragraph's properties, its non-text runs (pictures, note
  // references, field characters) and its bookmarks; the text runs give way
  // to one run that carries the first text run's formatting.
  void replace_text(pugi::xml_node p, const std::string& text) {
    pugi::xml_node first;
    for_each_run(p, [&](pugi::xml_node r) {
      if (!first && has_text(r)) first = r;
    });
    pugi::xml_node anchor = first;
    while (anchor && anchor.parent() != p) anchor = anchor.parent();

    pugi::xml_node run;
    if (!text.empty()) {
      run = anchor ? p.insert_child_before(n_->r.c_str(), anchor) : p.append_child(n_->r.c_str());
      if (first && first.child(n_->rPr.c_str())) run.append_copy(first.child(n_->rPr.c_str()));
      append_text(run, text);
    }

    std::vector<pugi::xml_node> emptied;
    for_each_run(p, [&](pugi::xml_node r) {
      if (r == run) return;
      std::vector<pugi::xml_node> pieces;
      for (pugi::xml_node c = r.first_child(); c; c = c.next_sibling()) {
        if (is_text_piece(c)) pieces.push_back(c);
      }
      if (pieces.empty()) return;
      for (pugi::xml_node c : pieces) r.remove_child(c);
      bool only_properties = true;
      for (pugi::xml_node c = r.first_child(); c; c = c.next_sibling()) {
        if (c.type() == pugi::node_element && !xml::is(c, n_->rPr)) only_properties = false;
      }
      if (only_properties) emptied.push_back(r);
    });
    for (pugi::xml_node r : emptied) {
      pugi::xml_node parent = r.parent();
      parent.remove_child(r);
      // A link or insertion that held only text runs goes with them.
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

  void append_text(pugi::xml_node run, const std::string& text) {
    size_t start = 0;
    while (start <= text.size()) {
      size_t end = text.find_first_of("\t\n", start);
      std::string_view piece = std::string_view(text).substr(start, end == std::string::npos ? std::string::npos
                                                                                              : end - start);
      if (!piece.empty()) {
        pugi::xml_node t = run.append_child(n_->t.c_str());
        if (xml::needs_space_preserved(piece)) t.append_attribute("xml:space") = "preserve";
        t.text().set(std::string(piece).c_str());
      }
      if (end == std::string::npos) break;
      run.append_child(text[end] == '\t' ? n_->tab.c_str() : n_->br.c_str());
      start = end + 1;
    }
  }

  pugi::xml_node paragraph_properties(pugi::xml_node p) { return xml::ensure_child(p, n_->pPr, n_->p_order); }

  void set_alignment(pugi::xml_node p, Align a) {
    static constexpr const char* kValues[] = {"left", "center", "right", "both"};
    pugi::xml_node jc = xml::ensure_child(paragraph_properties(p), n_->jc, n_->ppr_order);
    xml::set_attr(jc, n_->val.c_str(), kValues[static_cast<int>(a)]);
  }

  void set_line_spacing(pugi::xml_node p, double multiple) {
    pugi::xml_node spacing = xml::ensure_child(paragraph_properties(p), n_->spacing, n_->ppr_order);
    xml::set_attr(spacing, n_->line.c_str(), fmt::format("{}", std::lround(multiple * 240)));
    xml::set_attr(spacing, n_->lineRule.c_str(), "auto");
  }

  // Every run's properties and the paragraph mark's, created when missing.
  template <class F>
  void for_each_run_properties(pugi::xml_node p, F&& f) {
    std::vector<pugi::xml_node> runs;
    for_each_run(p, [&](pugi::xml_node r) { runs.push_back(r); });
    for (pugi::xml_node r : runs) f(xml::ensure_child(r, n_->rPr, n_->r_order));
    f(xml::ensure_child(paragraph_properties(p), n_->rPr, n_->ppr_order));
  }

  void set_run_format(pugi::xml_node rpr, const SetProps& props) {
    if (props.font_color) {
      pugi::xml_node color = xml::ensure_child(rpr, n_->color, n_->rpr_order);
      color.remove_attributes();
      color.append_attribute(n_->val.c_str()) = props.font_color->c_str();
    }
    if (props.font_size) {
      std::string half_points = fmt::format("{}", std::lround(*props.font_size * 2));
      xml::set_attr(xml::ensure_child(rpr, n_->sz, n_->rpr_order), n_->val.c_str(), half_points);
      xml::set_attr(xml::ensure_child(rpr, n_->szCs, n_->rpr_order), n_->val.c_str(), half_points);
    }
  }

  Package& package_;
  std::unique_ptr<XmlPart> part_;
  std::unique_ptr<Names> n_;
  std::vector<pugi::xml_node> paragraphs_;
};

}  // namespace

std::unique_ptr<Document> open_word(Package& package) { return std::make_unique<WordDocument>(package); }

}  // namespace kw::docwright
