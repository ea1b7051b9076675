// Presentations: the paragraphs of the slides' shapes, addressed as
// /slide[N]/shape[M]/p[K], and of their notes pages' shapes, addressed as
// /slide[N]/notes/shape[M]/p[K]. Slides count in the presentation's slide
// list order; shapes count depth-first through groups (a group itself is
// not a shape); a table's paragraphs belong to its frame, cell by cell.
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

// Reads, edits and extends the slides of a presentation as pugixml trees held in memory. query(),
// set() and add() first call load(), which reads the slide list; a slide's own part and its notes
// page are parsed when a command first needs them. Edits go straight into those trees and mark the
// part dirty, and flush() then serializes the dirty parts into the Package, which writes the disk
// file in its own save(). Node handles are kept between calls, so the cached shape list has to be
// dropped when shapes are added.
constexpr std::string_view kPresentationNs = "http://schemas.openxmlformats.org/presentationml/2006/main";
constexpr std::string_view kStrictPresentationNs = "http://purl.oclc.org/ooxml/presentationml/main";
constexpr std::string_view kDrawingNs = "http://schemas.openxmlformats.org/drawingml/2006/main";
constexpr std::string_view kStrictDrawingNs = "http://purl.oclc.org/ooxml/drawingml/main";
constexpr std::string_view kRelNs = "http://schemas.openxmlformats.org/officeDocument/2006/relationships";
constexpr std::string_view kStrictRelNs = "http://purl.oclc.org/ooxml/officeDocument/relationships";
constexpr std::string_view kSlideType =
    "http://schemas.openxmlformats.org/officeDocument/2006/relationships/slide";
constexpr std::string_view kLayoutType =
    "http://schemas.openxmlformats.org/officeDocument/2006/relationships/slideLayout";
// Compared as a suffix, so that both the transitional and the strict relationship type match.
constexpr std::string_view kNotesTypeEnd = "/notesSlide";
constexpr std::string_view kSlideContentType = "application/vnd.openxmlformats-officedocument.presentationml.slide+xml";

// The qualified element names of one part, built from the prefixes its root element binds. Parts
// of one package may bind different prefixes, so a Names built from one part must not be used to
// search another.
struct Names {
  Names(pugi::xml_node root)
      : p(xml::prefix_for(root, {kPresentationNs, kStrictPresentationNs}, "p:")),
        a(xml::prefix_for(root, {kDrawingNs, kStrictDrawingNs}, "a:")),
        rid(xml::prefix_for(root, {kRelNs, kStrictRelNs}, "r:") + "id"),
        cSld(p + "cSld"), spTree(p + "spTree"), sp(p + "sp"), grpSp(p + "grpSp"), cxnSp(p + "cxnSp"),
        pic(p + "pic"), graphicFrame(p + "graphicFrame"), contentPart(p + "contentPart"),
        ap(a + "p"), ar(a + "r"), at(a + "t"), abr(a + "br"), afld(a + "fld"), pPr(a + "pPr"), rPr(a + "rPr"),
        endParaRPr(a + "endParaRPr"), lnSpc(a + "lnSpc"), spcPct(a + "spcPct"), solidFill(a + "solidFill"),
        srgbClr(a + "srgbClr"),
        first(xml::order_of(a, {"pPr", "rPr"})),
        ppr_order(xml::order_of(a, {"lnSpc", "spcBef", "spcAft", "buClrTx", "buClr", "buSzTx", "buSzPct", "buSzPts",
                                    "buFontTx", "buFont", "buNone", "buAutoNum", "buChar", "buBlip", "tabLst",
                                    "defRPr", "extLst"})),
        rpr_order(xml::order_of(a, {"ln", "noFill", "solidFill", "gradFill", "blipFill", "pattFill", "grpFill",
                                    "effectLst", "effectDag", "highlight", "uLnTx", "uLn", "uFillTx", "uFill",
                                    "latin", "ea", "cs", "sym", "hlinkClick", "hlinkMouseOver", "rtl", "extLst"})),
        fills(xml::order_of(a, {"noFill", "solidFill", "gradFill", "blipFill", "pattFill", "grpFill"})) {}

  // Members are initialized in the order of declaration, so p, a and rid must stay ahead of the
  // names built from them.
  std::string p, a, rid, cSld, spTree, sp, grpSp, cxnSp, pic, graphicFrame, contentPart, ap, ar, at, abr, afld, pPr,
      rPr, endParaRPr, lnSpc, spcPct, solidFill, srgbClr;
  // The first three are insertion orders; fills is the set of elements that set_run_format removes
  // before it writes a colour.
  xml::Order first, ppr_order, rpr_order, fills;
};

// A slide, or the notes page of one: a part with a shape tree.
struct Slide {
  std::string part_name;  // empty: the list names a slide the package lacks
  // Null until load_slide() has succeeded, and used as its "already loaded" mark. The heap
  // allocation keeps the document at one address when slides_ grows, so the node handles in shapes
  // stay good.
  std::unique_ptr<XmlPart> part;
  std::unique_ptr<Names> n;
  // Handles into part's document, in shape[M] order: shapes[0] is shape[1].
  std::vector<pugi::xml_node> shapes;
  // Set back to false when a shape is added, so that shapes_of() walks the tree again.
  bool shapes_known = false;
  std::unique_ptr<Slide> notes;  // looked up with the slide; none when it has no notes page
};

// The add commands' properties, checked before anything changes.
struct ShapeProps {
  // Placed in the XML fragment without escaping, so it has to pass the letters-and-digits check in
  // parse_shape_props.
  std::string preset = "rect";
  std::string text;
  // In EMU, 360000 to the centimetre: by default a box of 10 cm by 5 cm, set 1 cm from the left
  // and top edges.
  std::int64_t x = 360000, y = 360000, width = 3600000, height = 1800000;
  // In points; shape_xml writes hundredths, so 18 becomes sz="1800".
  std::optional<double> size;
  bool bold = false;
  std::optional<std::string> color;
  // Three states: no value writes no fill element at all, an empty string writes an explicit
  // noFill, and a colour writes a solid fill. The line property works the same way.
  std::optional<std::string> fill;  // RRGGBB, or empty for none
  std::optional<std::string> line;  // RRGGBB, or empty for none
};

// On success the optional always holds a string: "none" gives an empty one. That keeps an explicit
// "none" apart from a property that was not given, which stays nullopt in ShapeProps.
Result<std::optional<std::string>, std::string> color_or_none(const json::Value& v) {
  if (!v.is_string()) return err(fmt::format("not a colour: {}", value_excerpt(v)));
  if (v.as_string() == "none") return std::optional<std::string>(std::string());
  auto c = parse_color(v.as_string());
  if (!c) return err(std::move(c.error()));
  return std::optional<std::string>(std::move(*c));
}

// Stops at the first bad property and returns its error prefixed with the key. It touches no
// document, so add_shape can call it before it loads or changes a slide.
Result<ShapeProps, std::string> parse_shape_props(const json::Object& props) {
  ShapeProps out;
  for (const auto& [key, value] : props) {
    auto fail = [&](const std::string& e) { return err(fmt::format("{}: {}", key, e)); };
    if (key == "preset") {
      // The name goes unescaped into an attribute of the fragment, so anything but letters and
      // digits is refused. The cast matters because isalnum is undefined for negative char values.
      if (!value.is_string() || value.as_string().empty() || value.as_string().size() > 64 ||
          !std::all_of(value.as_string().begin(), value.as_string().end(),
                       [](char c) { return std::isalnum(static_cast<unsigned char>(c)); })) {
        return fail(fmt::format("not a preset shape name: {}", value_excerpt(value)));
      }
      out.preset = value.as_string();
    } else if (key == "text") {
      auto t = text_of(value);
      if (!t) return fail(t.error());
      out.text = std::move(*t);
    } else if (key == "x" || key == "y" || key == "width" || key == "height") {
      auto l = parse_length(value);
      if (!l) return fail(l.error());
      // Zero is accepted for a width or height, and x and y may be negative, which places the
      // shape partly or wholly off the slide.
      if ((key == "width" || key == "height") && *l < 0) return fail("must not be negative");
      (key == "x" ? out.x : key == "y" ? out.y : key == "width" ? out.width : out.height) = *l;
    } else if (key == "size") {
      auto n = parse_number(value);
      if (!n) return fail(n.error());
      if (*n < 1 || *n > 4000) return fail(fmt::format("{} points is out of range", decimal(*n)));
      out.size = *n;
    } else if (key == "bold") {
      auto b = parse_bool(value);
      if (!b) return fail(b.error());
      out.bold = *b;
    } else if (key == "color") {
      if (!value.is_string()) return fail(fmt::format("not a colour: {}", value_excerpt(value)));
      auto c = parse_color(value.as_string());
      if (!c) return fail(c.error());
      out.color = std::move(*c);
    } else if (key == "fill" || key == "line") {
      auto c = color_or_none(value);
      if (!c) return fail(c.error());
      (key == "fill" ? out.fill : out.line) = std::move(*c);
    } else {
      return err(fmt::format("unknown property: {}", text::quote_excerpt(key)));
    }
  }
  return out;
}

// Inserts rgb as it stands, so callers pass what parse_color returned. The a: prefix is fixed: the
// text must end up inside a fragment that binds it.
std::string solid_fill(const std::string& rgb) {
  return fmt::format("<a:solidFill><a:srgbClr val=\"{}\"/></a:solidFill>", rgb);
}

class Presentation : public Document {
 public:
  // Reads nothing yet, so a broken presentation part shows up as an error from the first command
  // and not here.
  explicit Presentation(Package& package) : package_(package) {}

  std::string_view selector() const override { return "paragraph"; }
  std::string_view kind() const override { return "presentation"; }

  // Walks slides in list order, and for each one its shapes and then its notes page. Loading is
  // part of the walk, so one slide that fails to parse ends the whole query with an error.
  Result<std::vector<Hit>, std::string> query(const Matcher& matcher) override {
    if (auto loaded = load(); !loaded) return err(std::move(loaded.error()));
    std::vector<Hit> hits;
    auto list = [&](Slide& page, const std::string& prefix) {
      const std::vector<pugi::xml_node>& shapes = shapes_of(page);
      for (size_t m = 0; m < shapes.size(); ++m) {
        std::vector<pugi::xml_node> paragraphs = paragraphs_of(*page.n, shapes[m]);
        for (size_t k = 0; k < paragraphs.size(); ++k) {
          std::string text = paragraph_text(*page.n, paragraphs[k]);
          // Empty paragraphs are left out of the hits but still counted: for the texts "A", "" and
          // "B" the hits are p[1] and p[3], the numbers by which set() finds them.
          if (!text.empty() && matcher.matches(text)) {
            hits.push_back({fmt::format("{}/shape[{}]/p[{}]", prefix, m + 1, k + 1), std::move(text)});
          }
        }
      }
    };
    for (size_t s = 0; s < slides_.size(); ++s) {
      // A missing slide is skipped but keeps its number, so the slides after it have the same
      // index here as in slide_at().
      if (slides_[s].part_name.empty()) continue;
      if (auto l = load_slide(slides_[s]); !l) return err(std::move(l.error()));
      std::string prefix = fmt::format("/slide[{}]", s + 1);
      list(slides_[s], prefix);
      if (slides_[s].notes) list(*slides_[s].notes, prefix + "/notes");
    }
    return hits;
  }

  // Every check comes before the first edit, so a call that returns an error has left the trees as
  // they were.
  Result<std::string, std::string> set(std::string_view path, const SetProps& props) override {
    if (auto loaded = load(); !loaded) return err(std::move(loaded.error()));
    auto steps = split_path(path);
    if (!steps) return err(std::move(steps.error()));
    bool on_notes = steps->size() == 4 && (*steps)[1].name == "notes" && !(*steps)[1].index;
    // Dropping the notes step turns /slide[2]/notes/shape[1]/p[3] into the same three steps as a
    // slide path, so one check and one lookup serve both. A "notes" step with an index is not
    // dropped and fails the check below.
    if (on_notes) steps->erase(steps->begin() + 1);
    // An index of 0 counts as missing, here and in the test above, so the m - 1 and k - 1 further
    // down cannot wrap around.
    if (steps->size() != 3 || (*steps)[0].name != "slide" || (*steps)[1].name != "shape" ||
        (*steps)[2].name != "p" || !(*steps)[0].index || !(*steps)[1].index || !(*steps)[2].index) {
      return err(fmt::format("not a paragraph path (/slide[N]/shape[M]/p[K] or /slide[N]/notes/shape[M]/p[K]): {}",
                             text::quote_excerpt(path)));
    }
    auto slide = slide_at((*steps)[0].index);
    if (!slide) return err(std::move(slide.error()));
    if (on_notes && !(*slide)->notes) return err(fmt::format("slide {} has no notes", (*steps)[0].index));
    Slide& page = on_notes ? *(*slide)->notes : **slide;
    // A notes page has its own Names, since its part may bind other prefixes than the slide does.
    const Names& n = *page.n;
    const std::vector<pugi::xml_node>& shapes = shapes_of(page);
    size_t m = (*steps)[1].index;
    if (m > shapes.size()) {
      return err(fmt::format("no shape {} on {}slide {}: it has {}", m, on_notes ? "the notes of " : "",
                             (*steps)[0].index, shapes.size()));
    }
    std::vector<pugi::xml_node> paragraphs = paragraphs_of(n, shapes[m - 1]);
    size_t k = (*steps)[2].index;
    if (k > paragraphs.size()) return err(fmt::format("no paragraph {} in shape {}: it has {}", k, m, paragraphs.size()));
    pugi::xml_node p = paragraphs[k - 1];

    // Text comes before formatting: runs created here must exist when the loop below gathers the
    // runs that get the new size and colour.
    if (const auto& text = props.new_text(false)) replace_text(n, p, kw::xml_storable_text(*text));
    if (props.alignment || props.line_spacing) {
      pugi::xml_node ppr = xml::ensure_child(p, n.pPr, n.first);
      if (props.alignment) {
        // Indexed by the numeric value of the alignment enum, so the entries must stay in the
        // order of its enumerators.
        static constexpr const char* kValues[] = {"l", "ctr", "r", "just"};
        xml::set_attr(ppr, "algn", kValues[static_cast<int>(*props.alignment)]);
      }
      if (props.line_spacing) {
        // The spacing element holds a single choice of child, so whatever was there is cleared
        // before the percentage goes in. Percentages are in thousandths: a spacing of 1.5 is
        // written as 150000.
        pugi::xml_node ln = xml::ensure_child(ppr, n.lnSpc, n.ppr_order);
        while (ln.first_child()) ln.remove_child(ln.first_child());
        ln.append_child(n.spcPct.c_str()).append_attribute("val") =
            static_cast<long long>(std::llround(*props.line_spacing * 100000));
      }
    }
    if (props.font_color || props.font_size) {
      // Collects the properties of every run and field directly in the paragraph, creating them
      // where absent.
      std::vector<pugi::xml_node> rprs;
      for (pugi::xml_node c = p.first_child(); c; c = c.next_sibling()) {
        if (xml::is(c, n.ar) || xml::is(c, n.afld)) rprs.push_back(xml::ensure_child(c, n.rPr, n.first));
      }
      // The end mark is formatted too, as it carries the format of an empty paragraph, and
      // insert_runs copies it when text is put into one later. A missing mark is appended, because
      // it has to be the paragraph's last child.
      pugi::xml_node end = p.child(n.endParaRPr.c_str());
      rprs.push_back(end ? end : p.append_child(n.endParaRPr.c_str()));
      for (pugi::xml_node rpr : rprs) set_run_format(n, rpr, props);
    }
    // Marks just the page that was edited, so changing a notes page does not cause its slide to be
    // rewritten.
    page.part->dirty = true;
    return fmt::format("set {}: {}", path, props.names);
  }

  Result<std::string, std::string> add(std::string_view parent, std::string_view type,
                                       const json::Object& props) override {
    if (auto loaded = load(); !loaded) return err(std::move(loaded.error()));
    if (type == "slide") {
      // Slides go to the end of the list, so the parent can name no position: it is empty or "/".
      if (!parent.empty() && parent != "/") return err(fmt::format("a slide is added under \"/\", not {}", text::quote_excerpt(parent)));
      return add_slide(props);
    }
    if (type == "shape") return add_shape(parent, props);
    return err(fmt::format("unknown type: {} (slide or shape)", text::quote_excerpt(type)));
  }

  // Looks at the parts' dirty flags alone. The relationships and content type that add_slide gives
  // to the package directly are covered, since it marks the presentation part dirty as well.
  bool changed() const override {
    if (presentation_ && presentation_->dirty) return true;
    for (const Slide& s : slides_) {
      if (s.part && s.part->dirty) return true;
      if (s.notes && s.notes->part && s.notes->part->dirty) return true;
    }
    return false;
  }

  // Parts that were never loaded have a null pointer and are passed over, so the package keeps
  // their original bytes. The dirty flags stay set, so changed() still answers true afterwards.
  Status flush() override {
    if (presentation_ && presentation_->dirty) package_.put(presentation_->name, xml::serialize(presentation_->doc));
    for (Slide& s : slides_) {
      for (Slide* page : {&s, s.notes.get()}) {
        if (page && page->part && page->part->dirty) package_.put(page->part->name, xml::serialize(page->part->doc));
      }
    }
    return {};
  }

  // Runs once: presentation_ marks that it is done and is assigned last. Both error returns come
  // before the first slide is pushed, so a repeated call after a failure does not list slides
  // twice.
  Status load() override {
    if (presentation_) return {};
    auto part = load_part(package_, package_.main_part());
    if (!part) return err(std::move(part.error()));
    n_ = std::make_unique<Names>((*part)->doc.document_element());
    auto rels = package_.relationships(package_.main_part());
    if (!rels) return err(std::move(rels.error()));
    rels_ = std::move(*rels);
    std::string list_name = n_->p + "sldIdLst", id_name = n_->p + "sldId";
    pugi::xml_node list = (*part)->doc.document_element().child(list_name.c_str());
    // An entry is pushed for every sldId, even when its relationship or part cannot be found. With
    // three ids of which the second is broken, the third is still slide 3, and slide_at(2) reports
    // the gap.
    for (pugi::xml_node id : list.children(id_name.c_str())) {
      Slide slide;
      if (const Relationship* r = rel(id.attribute(n_->rid.c_str()).value())) {
        std::string name = Package::resolve(package_.main_part(), r->target);
        if (package_.has_part(name)) slide.part_name = name;
      }
      slides_.push_back(std::move(slide));
    }
    // Moving the pointer leaves the document where it is on the heap.
    presentation_ = std::move(*part);
    return {};
  }

 private:

  // Returns a pointer into rels_, good until that vector changes. External relationships are
  // passed over because their targets are not parts of the package.
  const Relationship* rel(std::string_view id) const {
    for (const Relationship& r : rels_) {
      if (r.id == id && !r.external) return &r;
    }
    return nullptr;
  }

  // The slide's part and its notes page's.
  Status load_slide(Slide& slide) {
    // A slide made by add_slide has its part from the start and returns here. Without this the
    // package would be asked for a part it does not receive until flush().
    if (slide.part) return {};
    auto part = load_part(package_, slide.part_name);
    if (!part) return err(std::move(part.error()));
    auto rels = package_.relationships(slide.part_name);
    if (!rels) return err(std::move(rels.error()));
    for (const Relationship& r : *rels) {
      // The first notes relationship whose part exists is taken; one with an absent part is
      // treated as if the slide had no notes.
      if (r.external || !r.type.ends_with(kNotesTypeEnd)) continue;
      std::string name = Package::resolve(slide.part_name, r.target);
      if (!package_.has_part(name)) continue;
      auto notes_part = load_part(package_, name);
      if (!notes_part) return err(std::move(notes_part.error()));
      slide.notes = std::make_unique<Slide>();
      slide.notes->part_name = name;
      slide.notes->n = std::make_unique<Names>((*notes_part)->doc.document_element());
      slide.notes->part = std::move(*notes_part);
      break;
    }
    slide.n = std::make_unique<Names>((*part)->doc.document_element());
    // Assigned last, so a failed load leaves the slide unloaded and the next call tries again.
    slide.part = std::move(*part);
    return {};
  }

  // Takes the 1-based number from a path and returns a loaded slide. The pointer goes into
  // slides_, so it must not be kept across add_slide(), which may reallocate the vector.
  Result<Slide*, std::string> slide_at(size_t index) {
    if (index == 0 || index > slides_.size()) {
      return err(fmt::format("no slide {}: the presentation has {}", index, slides_.size()));
    }
    Slide& slide = slides_[index - 1];
    if (slide.part_name.empty()) return err(fmt::format("slide {} is missing from the package", index));
    if (auto l = load_slide(slide); !l) return err(std::move(l.error()));
    return &slide;
  }

  // pugixml answers a missing child with a null node, and looking up a child of that is harmless.
  // A part without cSld or spTree thus gives a null handle, in which collect_shapes finds nothing
  // and which add_shape must test for.
  pugi::xml_node sp_tree(const Slide& slide) const {
    return slide.part->doc.document_element().child(slide.n->cSld.c_str()).child(slide.n->spTree.c_str());
  }

  // Changing a paragraph leaves the list valid, but code that adds, removes or moves shapes must
  // clear shapes_known first.
  const std::vector<pugi::xml_node>& shapes_of(Slide& slide) {
    if (!slide.shapes_known) {
      slide.shapes.clear();
      collect_shapes(*slide.n, sp_tree(slide), slide.shapes);
      slide.shapes_known = true;
    }
    return slide.shapes;
  }

  // A group is entered at the place where it stands: a shape, a group of two and another shape are
  // numbered 1, 2 and 3, 4. Other children, such as the group's own properties, take no number.
  static void collect_shapes(const Names& n, pugi::xml_node tree, std::vector<pugi::xml_node>& out) {
    for (pugi::xml_node c = tree.first_child(); c; c = c.next_sibling()) {
      if (xml::is(c, n.grpSp)) {
        collect_shapes(n, c, out);
      } else if (xml::is(c, n.sp) || xml::is(c, n.cxnSp) || xml::is(c, n.pic) || xml::is(c, n.graphicFrame) ||
                 xml::is(c, n.contentPart)) {
        out.push_back(c);
      }
    }
  }

  // The paragraphs of every text body inside the shape, in document order.
  static std::vector<pugi::xml_node> paragraphs_of(const Names& n, pugi::xml_node shape) {
    std::vector<pugi::xml_node> out;
    collect_paragraphs(n, shape, out);
    return out;
  }

  // Does not look inside a paragraph once found. For a table the walk follows the XML, so the
  // cells come row by row.
  static void collect_paragraphs(const Names& n, pugi::xml_node node, std::vector<pugi::xml_node>& out) {
    for (pugi::xml_node c = node.first_child(); c; c = c.next_sibling()) {
      if (c.type() != pugi::node_element) continue;
      if (xml::is(c, n.ap)) {
        out.push_back(c);
      } else {
        collect_paragraphs(n, c, out);
      }
    }
  }

  static bool is_text_piece(const Names& n, pugi::xml_node c) {
    return xml::is(c, n.ar) || xml::is(c, n.afld) || xml::is(c, n.abr);
  }

  // A break counts as a line feed, so a paragraph's text can be compared with input holding line
  // breaks. A run or field with no text element gives an empty string.
  static std::string piece_text(const Names& n, pugi::xml_node c) {
    return xml::is(c, n.abr) ? std::string("\n") : std::string(c.child(n.at.c_str()).text().get());
  }

  // replace_text relies on the order and the count: the text at index i of its list belongs to the
  // node at index i here.
  static std::vector<pugi::xml_node> pieces_of(const Names& n, pugi::xml_node p) {
    std::vector<pugi::xml_node> out;
    for (pugi::xml_node c = p.first_child(); c; c = c.next_sibling()) {
      if (is_text_piece(n, c)) out.push_back(c);
    }
    return out;
  }

  static std::string paragraph_text(const Names& n, pugi::xml_node p) {
    std::string text;
    for (pugi::xml_node c : pieces_of(n, p)) text += piece_text(n, c);
    return text;
  }

  // The text as runs and line breaks before `before` (at the end when it
  // is null), each carrying a copy of `rpr` when that is given.
  static void insert_runs(const Names& n, pugi::xml_node p, pugi::xml_node before, pugi::xml_node rpr,
                          std::string_view text) {
    // The properties are copied in as soon as the node exists, so they precede the text element,
    // as the schema requires. The copy is renamed because the source may be an endParaRPr, which
    // is not valid inside a run.
    auto add = [&](const std::string& qname) {
      pugi::xml_node node = before ? p.insert_child_before(qname.c_str(), before) : p.append_child(qname.c_str());
      if (rpr && rpr.type() == pugi::node_element) node.append_copy(rpr).set_name(n.rPr.c_str());
      return node;
    };
    std::string stored = kw::xml_storable_text(text);
    size_t start = 0;
    // The comparison is <= so that a trailing line feed ends cleanly: "a\nb" gives run, break,
    // run; "a\n" gives run, break; an empty text gives nothing.
    while (start <= stored.size()) {
      size_t nl = stored.find('\n', start);
      std::string_view piece = std::string_view(stored).substr(start, nl == std::string::npos ? std::string::npos
                                                                                                 : nl - start);
      if (!piece.empty()) xml::set_text(add(n.ar).append_child(n.at.c_str()), piece, false);
      if (nl == std::string::npos) break;
      add(n.abr);
      start = nl + 1;
    }
  }

  // The changed stretches go into the runs where they begin (a stretch
  // with a line break splits its run); every other run, field and break,
  // and the paragraph's properties and end mark, stay as they were.
  static void replace_text(const Names& n, pugi::xml_node p, const std::string& text) {
    std::vector<pugi::xml_node> pieces = pieces_of(n, p);
    // With no runs to take a format from, new text goes before the end mark and copies its
    // properties. If there is no end mark, the runs are appended without any.
    if (pieces.empty()) {
      pugi::xml_node end = p.child(n.endParaRPr.c_str());
      insert_runs(n, p, end, end, text);
      return;
    }
    std::vector<std::string> old_texts;
    for (pugi::xml_node c : pieces) old_texts.push_back(piece_text(n, c));
    rewrite_changed_pieces(old_texts, text, [&](size_t i, const std::string& new_text) {
      pugi::xml_node piece = pieces[i];
      // The simple case keeps the run or field element and changes its text alone, so its
      // properties and any other children survive.
      if (!xml::is(piece, n.abr) && !new_text.empty() && new_text.find('\n') == std::string::npos) {
        pugi::xml_node t = piece.child(n.at.c_str());
        if (!t) t = piece.append_child(n.at.c_str());
        xml::set_text(t, new_text, false);
        return;
      }
      // Reached for a break, an emptied piece or a text with a line break. The new nodes go in
      // front of the old one, with its properties copied, so the old one must be removed after
      // this and not before. An empty text inserts nothing, which deletes the piece.
      insert_runs(n, p, piece, piece.child(n.rPr.c_str()), new_text);
      p.remove_child(piece);
    });
  }


  static void set_run_format(const Names& n, pugi::xml_node rpr, const SetProps& props) {
    // Sizes are stored in hundredths of a point: 10.5 becomes 1050.
    if (props.font_size) xml::set_attr(rpr, "sz", std::to_string(std::llround(*props.font_size * 100)));
    if (props.font_color) {
      // Run properties allow a single fill, so every kind is removed first, including an old
      // solidFill. The ensure_child below therefore makes a new, empty element, and appending the
      // colour cannot leave two.
      for (const std::string& fill : n.fills) xml::remove_children(rpr, fill);
      pugi::xml_node solid = xml::ensure_child(rpr, n.solidFill, n.rpr_order);
      solid.append_child(n.srgbClr.c_str()).append_attribute("val") = props.font_color->c_str();
    }
  }

  // Layouts of the first slide master, matched by type ("blank", "title",
  // "obj") or by name ("Blank"), either ignoring case.
  Result<std::string, std::string> find_layout(std::string_view wanted) {
    std::vector<std::string> layouts;
    for (const Relationship& r : rels_) {
      if (r.external || !r.type.ends_with("/slideMaster")) continue;
      std::string master = Package::resolve(package_.main_part(), r.target);
      auto master_rels = package_.relationships(master);
      if (!master_rels) return err(std::move(master_rels.error()));
      for (const Relationship& lr : *master_rels) {
        if (!lr.external && lr.type == kLayoutType) layouts.push_back(Package::resolve(master, lr.target));
      }
      // Stops after the first master that is not external; layouts of further masters are not
      // considered.
      break;
    }
    if (layouts.empty()) return err("the presentation has no slide layouts");
    auto lower = [](std::string_view s) {
      std::string out(s);
      for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      return out;
    };
    std::string want = lower(wanted);
    for (const std::string& name : layouts) {
      auto part = load_part(package_, name);
      if (!part) return err(std::move(part.error()));
      pugi::xml_node root = (*part)->doc.document_element();
      std::string type = root.attribute("type").value();
      // "cust" is the schema's default for a layout that states no type.
      if (type.empty()) type = "cust";
      // Each layout gets its own Names, as its prefixes may differ from those of the presentation.
      Names ln(root);
      std::string title = root.child(ln.cSld.c_str()).attribute("name").value();
      if (lower(type) == want || lower(title) == want) return name;
    }
    // Just the exact word "blank", which is also add_slide's default, falls back to the last
    // layout listed. Any other name without a match is an error.
    if (wanted == "blank") return layouts.back();
    return err(fmt::format("no slide layout named {}", text::quote_excerpt(wanted)));
  }

  // Properties and the layout are checked first, then the slide part is built and parsed, and
  // after that the package and the slide list are changed.
  Result<std::string, std::string> add_slide(const json::Object& props) {
    std::string layout_name = "blank";
    std::optional<std::string> background;
    for (const auto& [key, value] : props) {
      if (key == "layout") {
        if (!value.is_string()) return err(fmt::format("layout: not a text: {}", value_excerpt(value)));
        layout_name = value.as_string();
      } else if (key == "background") {
        if (!value.is_string()) return err(fmt::format("background: not a colour: {}", value_excerpt(value)));
        auto c = parse_color(value.as_string());
        if (!c) return err(fmt::format("background: {}", c.error()));
        background = std::move(*c);
      } else {
        return err(fmt::format("unknown property: {}", text::quote_excerpt(key)));
      }
    }
    auto layout = find_layout(layout_name);
    if (!layout) return err(std::move(layout.error()));

    std::string part_name;
    // Both places are searched because an added slide's part is in slides_ but not in the package
    // until flush(). With slide1 and slide2 stored and slide3 just added, the next name is slide4.
    for (int k = 1;; ++k) {
      part_name = fmt::format("ppt/slides/slide{}.xml", k);
      bool taken = package_.has_part(part_name) ||
                   std::any_of(slides_.begin(), slides_.end(), [&](const Slide& s) { return s.part_name == part_name; });
      if (!taken) break;
    }
    std::string bg = background ? fmt::format("<p:bg><p:bgPr>{}<a:effectLst/></p:bgPr></p:bg>", solid_fill(*background))
                                : "";
    // A slide with an empty shape tree. The tree's own cNvPr takes id 1, so the first shape added
    // to it gets id 2.
    std::string text = fmt::format(
        "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"
        "<p:sld xmlns:a=\"{}\" xmlns:r=\"{}\" xmlns:p=\"{}\"><p:cSld>{}<p:spTree><p:nvGrpSpPr>"
        "<p:cNvPr id=\"1\" name=\"\"/><p:cNvGrpSpPr/><p:nvPr/></p:nvGrpSpPr><p:grpSpPr><a:xfrm>"
        "<a:off x=\"0\" y=\"0\"/><a:ext cx=\"0\" cy=\"0\"/><a:chOff x=\"0\" y=\"0\"/><a:chExt cx=\"0\" cy=\"0\"/>"
        "</a:xfrm></p:grpSpPr></p:spTree></p:cSld><p:clrMapOvr><a:masterClrMapping/></p:clrMapOvr></p:sld>",
        kDrawingNs, kRelNs, kPresentationNs, bg);
    Slide slide;
    slide.part_name = part_name;
    auto part = std::make_unique<XmlPart>();
    part->name = part_name;
    if (auto parsed = xml::parse(part->doc, text, part_name); !parsed) return err(std::move(parsed.error()));
    part->dirty = true;
    slide.n = std::make_unique<Names>(part->doc.document_element());
    slide.part = std::move(part);

    // Everything that can fail has been checked; from here the package changes.
    package_.add_override(part_name, kSlideContentType);
    auto layout_rel = package_.add_relationship(part_name, kLayoutType, Package::relative_target(part_name, *layout));
    if (!layout_rel) return err(std::move(layout_rel.error()));
    auto slide_rel = package_.add_relationship(package_.main_part(), kSlideType,
                                               Package::relative_target(package_.main_part(), part_name));
    if (!slide_rel) return err(std::move(slide_rel.error()));
    // load() does not read the relationships again, so the cached copy is extended by hand to
    // match the package.
    rels_.push_back(Relationship{*slide_rel, std::string(kSlideType), Package::relative_target(package_.main_part(), part_name)});

    pugi::xml_node root = presentation_->doc.document_element();
    const xml::Order kOrder = xml::order_of(n_->p, {"sldMasterIdLst", "notesMasterIdLst", "handoutMasterIdLst",
                                                           "sldIdLst", "sldSz", "notesSz", "smartTags", "embeddedFontLst",
                                                           "custShowLst", "photoAlbum", "custDataLst", "kinsoku",
                                                           "defaultTextStyle", "modifyVerifier", "extLst"});
    pugi::xml_node list = xml::ensure_child(root, n_->p + "sldIdLst", kOrder);
    std::string id_name = n_->p + "sldId";
    // Slide ids start at 256 in PresentationML. Otherwise the new id is one above the highest in
    // use: 256 and 260 lead to 261, and gaps are not filled.
    unsigned long long next_id = 256;
    for (pugi::xml_node id : list.children(id_name.c_str())) {
      next_id = std::max(next_id, id.attribute("id").as_ullong(0) + 1);
    }
    pugi::xml_node id = list.append_child(id_name.c_str());
    id.append_attribute("id") = next_id;
    id.append_attribute(n_->rid.c_str()) = slide_rel->c_str();
    presentation_->dirty = true;
    // The list element and this entry are both appended last, so the new size is the slide's
    // number in the returned path.
    slides_.push_back(std::move(slide));
    return fmt::format("/slide[{}]", slides_.size());
  }

  Result<std::string, std::string> add_shape(std::string_view parent, const json::Object& props) {
    auto steps = split_path(parent);
    if (!steps || steps->size() != 1 || (*steps)[0].name != "slide" || !(*steps)[0].index) {
      return err(fmt::format("a shape is added under a slide (/slide[N]), not {}", text::quote_excerpt(parent)));
    }
    auto shape = parse_shape_props(props);
    if (!shape) return err(std::move(shape.error()));
    auto slide = slide_at((*steps)[0].index);
    if (!slide) return err(std::move(slide.error()));
    pugi::xml_node tree = sp_tree(**slide);
    if (!tree) return err(fmt::format("slide {} has no shape tree", (*steps)[0].index));

    // Searches the whole part by local name, so nested shapes count and the prefix does not
    // matter. The new id is one above the highest found, as drawing ids should not repeat within a
    // slide.
    unsigned long long next_id = 1;
    for (pugi::xpath_node x : (*slide)->part->doc.select_nodes("//*[local-name()='cNvPr']")) {
      next_id = std::max(next_id, x.node().attribute("id").as_ullong(0) + 1);
    }
    std::string fragment = shape_xml(*shape, next_id);
    pugi::xml_document built;
    if (auto parsed = xml::parse(built, fragment, "new shape"); !parsed) return err(std::move(parsed.error()));
    // The fragment binds the standard prefixes; the slide may use others.
    pugi::xml_node sp = tree.append_copy(built.document_element().first_child());
    // Must come before fill_lines, which looks for paragraphs and end marks under the slide's own
    // prefixes.
    rename_prefixes(sp, *(*slide)->n);
    // The user's text enters through the tree and not the fragment string, so it needs no escaping
    // there.
    fill_lines(*(*slide)->n, sp, shape_lines(shape->text));
    (*slide)->shapes_known = false;
    (*slide)->part->dirty = true;
    // The flag was cleared just above, so this lists the shapes anew with the added one among
    // them. On a slide that had three shapes the new one is found at offset 3 and reported as
    // shape[4].
    const std::vector<pugi::xml_node>& shapes = shapes_of(**slide);
    size_t m = std::find(shapes.begin(), shapes.end(), sp) - shapes.begin() + 1;
    return fmt::format("/slide[{}]/shape[{}]", (*steps)[0].index, m);
  }

  // Handles element names alone, which is enough because the attributes inside the fragment's
  // shape carry no prefix.
  static void rename_prefixes(pugi::xml_node node, const Names& n) {
    std::string_view name = node.name();
    if (name.starts_with("p:") && n.p != "p:") node.set_name((n.p + std::string(name.substr(2))).c_str());
    if (name.starts_with("a:") && n.a != "a:") node.set_name((n.a + std::string(name.substr(2))).c_str());
    for (pugi::xml_node c : node.children()) {
      if (c.type() == pugi::node_element) rename_prefixes(c, n);
    }
  }

  // A new shape's text: one paragraph per line (a carriage return before
  // the line feed left out).
  static std::vector<std::string_view> shape_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    size_t start = 0;
    while (start <= text.size()) {
      size_t nl = text.find('\n', start);
      std::string_view line = text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
      if (line.ends_with('\r')) line.remove_suffix(1);
      lines.push_back(line);
      if (nl == std::string_view::npos) break;
      start = nl + 1;
    }
    return lines;
  }

  // Each line's runs go before its paragraph's end mark, formatted as it is.
  static void fill_lines(const Names& n, pugi::xml_node shape, const std::vector<std::string_view>& lines) {
    std::vector<pugi::xml_node> paragraphs = paragraphs_of(n, shape);
    // shape_xml made one paragraph per line from the same text, so line k belongs to paragraph k.
    for (size_t k = 0; k < lines.size() && k < paragraphs.size(); ++k) {
      pugi::xml_node end = paragraphs[k].child(n.endParaRPr.c_str());
      insert_runs(n, paragraphs[k], end, end, lines[k]);
    }
  }

  // Builds the shape inside a wrapper element that binds the two prefixes, so it can be parsed on
  // its own. Geometry, fill and line must stay in this order within the shape's properties.
  static std::string shape_xml(const ShapeProps& s, unsigned long long id) {
    std::string fill = !s.fill ? "" : s.fill->empty() ? "<a:noFill/>" : solid_fill(*s.fill);
    // Line widths are in EMU, so 12700 is one point.
    std::string line = !s.line ? "" : s.line->empty() ? "<a:ln><a:noFill/></a:ln>"
                                                      : fmt::format("<a:ln w=\"12700\">{}</a:ln>", solid_fill(*s.line));
    std::string run_attrs = "lang=\"en-US\"";
    if (s.size) run_attrs += fmt::format(" sz=\"{}\"", std::llround(*s.size * 100));
    if (s.bold) run_attrs += " b=\"1\"";
    std::string run_fill = s.color ? solid_fill(*s.color) : "";
    // One paragraph per line, its runs written by fill_lines.
    std::string paragraphs;
    for (size_t k = 0; k < shape_lines(s.text).size(); ++k) {
      // The run format is stored on the end mark: fill_lines copies it to the line's runs, and an
      // empty line keeps it there for text added later.
      paragraphs += fmt::format("<a:p><a:endParaRPr {} dirty=\"0\">{}</a:endParaRPr></a:p>", run_attrs, run_fill);
    }
    return fmt::format(
        "<w xmlns:a=\"{}\" xmlns:p=\"{}\"><p:sp><p:nvSpPr><p:cNvPr id=\"{}\" name=\"Shape {}\"/><p:cNvSpPr/><p:nvPr/>"
        "</p:nvSpPr><p:spPr><a:xfrm><a:off x=\"{}\" y=\"{}\"/><a:ext cx=\"{}\" cy=\"{}\"/></a:xfrm>"
        "<a:prstGeom prst=\"{}\"><a:avLst/></a:prstGeom>{}{}</p:spPr><p:txBody><a:bodyPr wrap=\"square\" "
        "rtlCol=\"0\"/><a:lstStyle/>{}</p:txBody></p:sp></w>",
        kDrawingNs, kPresentationNs, id, id - 1, s.x, s.y, s.width, s.height, s.preset, fill, line, paragraphs);
  }

  // Held by reference, so the package has to outlive this object.
  Package& package_;
  std::unique_ptr<XmlPart> presentation_;
  // Names for the presentation part; slides and notes pages carry their own.
  std::unique_ptr<Names> n_;
  std::vector<Relationship> rels_;
  // Parallel to the sldId elements of the presentation part: entry i is slide i + 1, and new
  // slides are appended to both.
  std::vector<Slide> slides_;
};

}  // namespace

std::unique_ptr<Document> open_presentation(Package& package) { return std::make_unique<Presentation>(package); }

}  // namespace kw::docwright
