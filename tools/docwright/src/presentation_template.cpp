/*
 * Builds a presentation with no slides out of string templates and saves it as a package. The
 * functions in the unnamed namespace each return the XML of one part or a fragment of one, and
 * create_presentation puts each result under its part name. The parts hold together through names
 * and numbers repeated in several places: a part name must agree in the package, the content type
 * list and the relationships, and an rId used inside a part must match that target's position in
 * the part's relationship list. Adding, removing or reordering a part therefore means changing all
 * of these together.
 */
#include "presentation_template.h"

#include <ctime>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "package.h"

namespace kw::docwright {

namespace {

constexpr const char* kDecl = "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n";
// Goes into the root element of the presentation, master, layout and property parts. The fragment
// helpers write a:, r: and p: tags without declaring them, so their output is only well-formed
// inside such a root.
constexpr const char* kNs =
    "xmlns:a=\"http://schemas.openxmlformats.org/drawingml/2006/main\" "
    "xmlns:r=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships\" "
    "xmlns:p=\"http://schemas.openxmlformats.org/presentationml/2006/main\"";
constexpr const char* kRelsNs = "http://schemas.openxmlformats.org/package/2006/relationships";
// Ends in a slash because the short relationship types are appended to it directly.
constexpr const char* kRelBase = "http://schemas.openxmlformats.org/officeDocument/2006/relationships/";
constexpr const char* kCtBase = "application/vnd.openxmlformats-officedocument.";

// One relationship of a part. The type is a borrowed pointer, so it must outlive the call to rels;
// the lists below pass string literals. The target is resolved relative to the folder of the part
// that owns the list.
struct Rel {
  const char* type;  // full type, or the part after kRelBase
  std::string target;
};

// Numbers the relationships by position: the first entry becomes rId1, the second rId2. The XML of
// the owning part refers to these ids, so the order of a list is part of its meaning and new
// entries belong at the end. Types and targets are inserted without XML escaping.
std::string rels(const std::vector<Rel>& list) {
  std::string out = fmt::format("{}<Relationships xmlns=\"{}\">", kDecl, kRelsNs);
  for (size_t i = 0; i < list.size(); ++i) {
    std::string type = list[i].type;
    // A type with a scheme is already complete and stays as given. A short one such as "theme" is
    // appended to kRelBase. The core properties relationship needs the full form because its type
    // lies under a different base.
    if (type.find("://") == std::string::npos) type = kRelBase + type;
    out += fmt::format("<Relationship Id=\"rId{}\" Type=\"{}\" Target=\"{}\"/>", i + 1, type, list[i].target);
  }
  return out + "</Relationships>";
}

// Declares the type of the parts in the package. Relationship parts are covered by the default for
// the rels extension; the others are named one by one, since the xml default says only that they
// are XML. A part added to create_presentation needs its own entry here.
std::string content_types() {
  std::string out = fmt::format(
      "{}<Types xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\">"
      "<Default Extension=\"rels\" ContentType=\"application/vnd.openxmlformats-package.relationships+xml\"/>"
      "<Default Extension=\"xml\" ContentType=\"application/xml\"/>",
      kDecl);
  // The second column is what follows kCtBase: "theme+xml" becomes
  // "application/vnd.openxmlformats-officedocument.theme+xml". Part names start with a slash here,
  // while the names given to package.put do not.
  const std::pair<const char*, const char*> overrides[] = {
      {"/ppt/presentation.xml", "presentationml.presentation.main+xml"},
      {"/ppt/slideMasters/slideMaster1.xml", "presentationml.slideMaster+xml"},
      {"/ppt/slideLayouts/slideLayout1.xml", "presentationml.slideLayout+xml"},
      {"/ppt/slideLayouts/slideLayout2.xml", "presentationml.slideLayout+xml"},
      {"/ppt/slideLayouts/slideLayout3.xml", "presentationml.slideLayout+xml"},
      {"/ppt/theme/theme1.xml", "theme+xml"},
      {"/ppt/presProps.xml", "presentationml.presProps+xml"},
      {"/ppt/viewProps.xml", "presentationml.viewProps+xml"},
      {"/ppt/tableStyles.xml", "presentationml.tableStyles+xml"},
      {"/docProps/app.xml", "extended-properties+xml"},
  };
  for (const auto& [part, type] : overrides) {
    out += fmt::format("<Override PartName=\"{}\" ContentType=\"{}{}\"/>", part, kCtBase, type);
  }
  // Written apart from the table because its type begins with the package prefix and not with
  // kCtBase.
  out += "<Override PartName=\"/docProps/core.xml\" "
         "ContentType=\"application/vnd.openxmlformats-package.core-properties+xml\"/>";
  return out + "</Types>";
}

// The r:id of the master is rId1, so the slide master has to stay first in the relationships of
// ppt/presentation.xml. The master's numeric id, 2147483648, shares one number space with the
// layout ids in slide_master, which continue from 2147483649.
std::string presentation() {
  return fmt::format(
      "{}<p:presentation {} saveSubsetFonts=\"1\">"
      "<p:sldMasterIdLst><p:sldMasterId id=\"2147483648\" r:id=\"rId1\"/></p:sldMasterIdLst>"
      "<p:sldSz cx=\"12192000\" cy=\"6858000\"/><p:notesSz cx=\"6858000\" cy=\"9144000\"/>"
      "<p:defaultTextStyle>{}</p:defaultTextStyle></p:presentation>",
      kDecl, kNs, [] {
        // Builds the nine paragraph levels that the default text style can hold. The lambda runs
        // at once, so its result is an ordinary format argument.
        std::string levels;
        for (int i = 1; i <= 9; ++i) {
          // Each level is indented by a further 457200 EMU, half an inch: level 1 gets 0, level 2
          // gets 457200 and level 9 gets 3657600. Font sizes are in hundredths of a point, so 1800
          // is 18 pt.
          levels += fmt::format(
              "<a:lvl{}pPr marL=\"{}\" algn=\"l\" defTabSz=\"914400\" rtl=\"0\" eaLnBrk=\"1\" latinLnBrk=\"0\" "
              "hangingPunct=\"1\"><a:defRPr sz=\"1800\" kern=\"1200\"><a:solidFill><a:schemeClr val=\"tx1\"/>"
              "</a:solidFill><a:latin typeface=\"+mn-lt\"/><a:ea typeface=\"+mn-ea\"/><a:cs typeface=\"+mn-cs\"/>"
              "</a:defRPr></a:lvl{}pPr>",
              i, (i - 1) * 457200, i);
        }
        return levels;
      }());
}

// The properties that must open a shape tree, ahead of its shapes. The tree itself takes shape id
// 1, which is why the placeholders on the master and the layouts are numbered from 2.
std::string group_properties() {
  return "<p:nvGrpSpPr><p:cNvPr id=\"1\" name=\"\"/><p:cNvGrpSpPr/><p:nvPr/></p:nvGrpSpPr><p:grpSpPr><a:xfrm>"
         "<a:off x=\"0\" y=\"0\"/><a:ext cx=\"0\" cy=\"0\"/><a:chOff x=\"0\" y=\"0\"/><a:chExt cx=\"0\" cy=\"0\"/>"
         "</a:xfrm></p:grpSpPr>";
}

// A placeholder; `xfrm` empty means the master's position is inherited.
std::string placeholder(int id, const char* name, const char* ph, const std::string& xfrm) {
  // The ph argument is a finished p:ph element, and both it and the name are inserted without
  // escaping. An empty xfrm leaves p:spPr empty. The text body carries one empty paragraph because
  // the schema requires at least one.
  return fmt::format(
      "<p:sp><p:nvSpPr><p:cNvPr id=\"{}\" name=\"{}\"/><p:cNvSpPr><a:spLocks noGrp=\"1\"/></p:cNvSpPr>"
      "<p:nvPr>{}</p:nvPr></p:nvSpPr><p:spPr>{}</p:spPr><p:txBody><a:bodyPr/><a:lstStyle/><a:p>"
      "<a:endParaRPr lang=\"en-US\"/></a:p></p:txBody></p:sp>",
      id, name, ph, xfrm);
}

// Position first, then size, all in EMU.
std::string xfrm(long x, long y, long cx, long cy) {
  return fmt::format("<a:xfrm><a:off x=\"{}\" y=\"{}\"/><a:ext cx=\"{}\" cy=\"{}\"/></a:xfrm>", x, y, cx, cy);
}

// Builds one of the master's three text styles. The tag serves as the element name and also
// selects the fonts: titleStyle uses the theme's major fonts (+mj), other tags the minor ones
// (+mn).
std::string level_style(const char* tag, int size, bool bullets) {
  std::string out = fmt::format("<p:{}>", tag);
  for (int i = 1; i <= 9; ++i) {
    std::string bullet = bullets ? "<a:buFont typeface=\"Arial\"/><a:buChar char=\"&#8226;\"/>" : "<a:buNone/>";
    // The negative indent pulls the first line back by as much as the margin adds beyond the
    // level's step, so the bullet hangs to the left of the text. On level 1 the text stands at
    // 228600 and the bullet at 0; on level 2 they stand at 685800 and 457200.
    long indent = bullets ? 228600 : 0;
    // Level 1 has the full size and the deeper levels four fifths of it: 2800 gives 2240, 1800
    // gives 1440. Multiplying before dividing keeps the integer arithmetic from losing digits
    // early.
    out += fmt::format(
        "<a:lvl{}pPr marL=\"{}\" indent=\"{}\" algn=\"l\" defTabSz=\"914400\" rtl=\"0\" eaLnBrk=\"1\" "
        "latinLnBrk=\"0\" hangingPunct=\"1\"><a:lnSpc><a:spcPct val=\"90000\"/></a:lnSpc>{}<a:defRPr sz=\"{}\" "
        "kern=\"1200\"><a:solidFill><a:schemeClr val=\"tx1\"/></a:solidFill><a:latin typeface=\"{}\"/>"
        "<a:ea typeface=\"{}\"/><a:cs typeface=\"{}\"/></a:defRPr></a:lvl{}pPr>",
        i, bullets ? (i - 1) * 457200 + 228600 : 0, bullets ? -indent : 0, bullet, i == 1 ? size : size * 8 / 10,
        std::string(tag) == "titleStyle" ? "+mj-lt" : "+mn-lt", std::string(tag) == "titleStyle" ? "+mj-ea" : "+mn-ea",
        std::string(tag) == "titleStyle" ? "+mj-cs" : "+mn-cs", i);
  }
  return out + fmt::format("</p:{}>", tag);
}

// The layout list uses rId1 to rId3, so the three layouts must come first, in this order, in the
// master's relationships; the theme follows as rId4. The title and body boxes leave equal side
// margins: 838200 + 10515600 is 11353800, which is 838200 short of the slide width of 12192000.
// Layout placeholders with an empty xfrm take their position from these two.
std::string slide_master() {
  return fmt::format(
      "{}<p:sldMaster {}><p:cSld><p:bg><p:bgRef idx=\"1001\"><a:schemeClr val=\"bg1\"/></p:bgRef></p:bg>"
      "<p:spTree>{}{}{}</p:spTree></p:cSld>"
      "<p:clrMap bg1=\"lt1\" tx1=\"dk1\" bg2=\"lt2\" tx2=\"dk2\" accent1=\"accent1\" accent2=\"accent2\" "
      "accent3=\"accent3\" accent4=\"accent4\" accent5=\"accent5\" accent6=\"accent6\" hlink=\"hlink\" "
      "folHlink=\"folHlink\"/>"
      "<p:sldLayoutIdLst><p:sldLayoutId id=\"2147483649\" r:id=\"rId1\"/><p:sldLayoutId id=\"2147483650\" "
      "r:id=\"rId2\"/><p:sldLayoutId id=\"2147483651\" r:id=\"rId3\"/></p:sldLayoutIdLst>"
      "<p:txStyles>{}{}{}</p:txStyles></p:sldMaster>",
      kDecl, kNs, group_properties(),
      placeholder(2, "Title Placeholder 1", "<p:ph type=\"title\"/>", xfrm(838200, 365125, 10515600, 1325563)),
      placeholder(3, "Text Placeholder 2", "<p:ph type=\"body\" idx=\"1\"/>", xfrm(838200, 1825625, 10515600, 4351338)),
      level_style("titleStyle", 4400, false), level_style("bodyStyle", 2800, true),
      level_style("otherStyle", 1800, false));
}

// Wraps ready-made shapes into a layout that keeps the master's colour mapping. The shapes may be
// empty, as for the blank layout, because group_properties already supplies what the tree
// requires.
std::string slide_layout(const char* type, const char* name, const std::string& shapes) {
  return fmt::format(
      "{}<p:sldLayout {} type=\"{}\" preserve=\"1\"><p:cSld name=\"{}\"><p:spTree>{}{}</p:spTree></p:cSld>"
      "<p:clrMapOvr><a:masterClrMapping/></p:clrMapOvr></p:sldLayout>",
      kDecl, kNs, type, name, group_properties(), shapes);
}

// Supplies the colours, fonts and formats that the other parts name indirectly: tx1 and bg1 reach
// dk1 and lt1 through the master's colour map, and +mj and +mn select the major and minor fonts.
std::string theme() {
  // The positional {0} writes the same name in the opening and the closing tag.
  auto srgb = [](const char* name, const char* rgb) {
    return fmt::format("<a:{0}><a:srgbClr val=\"{1}\"/></a:{0}>", name, rgb);
  };
  std::string colors = "<a:dk1><a:sysClr val=\"windowText\" lastClr=\"000000\"/></a:dk1>"
                       "<a:lt1><a:sysClr val=\"window\" lastClr=\"FFFFFF\"/></a:lt1>" +
                       srgb("dk2", "44546A") + srgb("lt2", "E7E6E6") + srgb("accent1", "4472C4") +
                       srgb("accent2", "ED7D31") + srgb("accent3", "A5A5A5") + srgb("accent4", "FFC000") +
                       srgb("accent5", "5B9BD5") + srgb("accent6", "70AD47") + srgb("hlink", "0563C1") +
                       srgb("folHlink", "954F72");
  std::string fonts =
      "<a:majorFont><a:latin typeface=\"Calibri Light\"/><a:ea typeface=\"\"/><a:cs typeface=\"\"/></a:majorFont>"
      "<a:minorFont><a:latin typeface=\"Calibri\"/><a:ea typeface=\"\"/><a:cs typeface=\"\"/></a:minorFont>";
  // phClr stands for the colour given by whatever refers to the style, so a single fill definition
  // serves all colours.
  std::string phclr = "<a:solidFill><a:schemeClr val=\"phClr\"/></a:solidFill>";
  // The schema asks for at least three entries in each style list of a format scheme, hence the
  // repetition. The same string fills the background list, whose first entry is what idx 1001 on
  // the master refers to.
  std::string fills = phclr + phclr + phclr;
  std::string lines;
  // Line widths in EMU: at 12700 to the point these are 0.5, 1 and 1.5 pt.
  for (int w : {6350, 12700, 19050}) {
    lines += fmt::format("<a:ln w=\"{}\" cap=\"flat\" cmpd=\"sng\" algn=\"ctr\">{}<a:prstDash val=\"solid\"/>"
                         "<a:miter lim=\"800000\"/></a:ln>",
                         w, phclr);
  }
  std::string effects = "<a:effectStyle><a:effectLst/></a:effectStyle><a:effectStyle><a:effectLst/></a:effectStyle>"
                        "<a:effectStyle><a:effectLst/></a:effectStyle>";
  return fmt::format(
      "{}<a:theme xmlns:a=\"http://schemas.openxmlformats.org/drawingml/2006/main\" name=\"Office Theme\">"
      "<a:themeElements><a:clrScheme name=\"Office\">{}</a:clrScheme><a:fontScheme name=\"Office\">{}"
      "</a:fontScheme><a:fmtScheme name=\"Office\"><a:fillStyleLst>{}</a:fillStyleLst><a:lnStyleLst>{}"
      "</a:lnStyleLst><a:effectStyleLst>{}</a:effectStyleLst><a:bgFillStyleLst>{}</a:bgFillStyleLst></a:fmtScheme>"
      "</a:themeElements><a:objectDefaults/><a:extraClrSchemeLst/></a:theme>",
      kDecl, colors, fonts, fills, lines, effects, fills);
}

}  // namespace

// The targets in the relationship lists below depend on the owner's folder: the presentation
// reaches the master as "slideMasters/...", while a layout needs "../slideMasters/...". The status
// of the final save is returned unchanged.
Status create_presentation(const std::filesystem::path& path) {
  // One UTC time serves as both the created and the modified stamp, so the two are equal in a new
  // file. The format yields 20 characters and a terminator, which fit the 32-byte buffer.
  std::time_t now = std::time(nullptr);
  std::tm utc{};
  gmtime_r(&now, &utc);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%SZ", &utc);

  Package package = Package::empty();
  package.put("[Content_Types].xml", content_types());
  package.put("_rels/.rels", rels({{"officeDocument", "ppt/presentation.xml"},
                                   {"http://schemas.openxmlformats.org/package/2006/relationships/metadata/"
                                    "core-properties",
                                    "docProps/core.xml"},
                                   {"extended-properties", "docProps/app.xml"}}));
  package.put("docProps/app.xml",
              fmt::format("{}<Properties xmlns=\"http://schemas.openxmlformats.org/officeDocument/2006/"
                          "extended-properties\"><Application>docwright</Application>"
                          "<PresentationFormat>Widescreen</PresentationFormat></Properties>",
                          kDecl));
  package.put("docProps/core.xml",
              fmt::format("{}<cp:coreProperties xmlns:cp=\"http://schemas.openxmlformats.org/package/2006/metadata/"
                          "core-properties\" xmlns:dc=\"http://purl.org/dc/elements/1.1/\" "
                          "xmlns:dcterms=\"http://purl.org/dc/terms/\" xmlns:xsi=\"http://www.w3.org/2001/"
                          "XMLSchema-instance\"><dcterms:created xsi:type=\"dcterms:W3CDTF\">{}</dcterms:created>"
                          "<dcterms:modified xsi:type=\"dcterms:W3CDTF\">{}</dcterms:modified></cp:coreProperties>",
                          kDecl, stamp, stamp));
  package.put("ppt/presentation.xml", presentation());
  package.put("ppt/_rels/presentation.xml.rels", rels({{"slideMaster", "slideMasters/slideMaster1.xml"},
                                                       {"presProps", "presProps.xml"},
                                                       {"viewProps", "viewProps.xml"},
                                                       {"theme", "theme/theme1.xml"},
                                                       {"tableStyles", "tableStyles.xml"}}));
  package.put("ppt/slideMasters/slideMaster1.xml", slide_master());
  package.put("ppt/slideMasters/_rels/slideMaster1.xml.rels", rels({{"slideLayout", "../slideLayouts/slideLayout1.xml"},
                                                                    {"slideLayout", "../slideLayouts/slideLayout2.xml"},
                                                                    {"slideLayout", "../slideLayouts/slideLayout3.xml"},
                                                                    {"theme", "../theme/theme1.xml"}}));
  package.put("ppt/slideLayouts/slideLayout1.xml",
              slide_layout("title", "Title Slide",
                           placeholder(2, "Title 1", "<p:ph type=\"ctrTitle\"/>", xfrm(1524000, 1122363, 9144000, 2387600)) +
                               placeholder(3, "Subtitle 2", "<p:ph type=\"subTitle\" idx=\"1\"/>",
                                           xfrm(1524000, 3602038, 9144000, 1655762))));
  package.put("ppt/slideLayouts/slideLayout2.xml",
              slide_layout("obj", "Title and Content",
                           placeholder(2, "Title 1", "<p:ph type=\"title\"/>", "") +
                               placeholder(3, "Content Placeholder 2", "<p:ph idx=\"1\"/>", "")));
  package.put("ppt/slideLayouts/slideLayout3.xml", slide_layout("blank", "Blank", ""));
  // Each layout points back to the master that lists it. The bound must follow the number of
  // layouts put above.
  for (int i = 1; i <= 3; ++i) {
    package.put(fmt::format("ppt/slideLayouts/_rels/slideLayout{}.xml.rels", i),
                rels({{"slideMaster", "../slideMasters/slideMaster1.xml"}}));
  }
  package.put("ppt/theme/theme1.xml", theme());
  package.put("ppt/presProps.xml", fmt::format("{}<p:presentationPr {}/>", kDecl, kNs));
  package.put("ppt/viewProps.xml",
              fmt::format("{}<p:viewPr {}><p:gridSpacing cx=\"76200\" cy=\"76200\"/></p:viewPr>", kDecl, kNs));
  package.put("ppt/tableStyles.xml",
              fmt::format("{}<a:tblStyleLst xmlns:a=\"http://schemas.openxmlformats.org/drawingml/2006/main\" "
                          "def=\"{{5C22544A-7EE6-4342-B048-85BDC9FD1C3A}}\"/>",
                          kDecl));
  return package.save(path, /*no_replace=*/true);
}

}  // namespace kw::docwright
