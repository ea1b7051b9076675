// Changing a paragraph's text without flattening it.
//
// A paragraph's text is a row of pieces (the text of a text element, a tab,
// a line break), each inside a run whose formatting it shows, between
// links, fields and bookmarks. A new text for the paragraph is compared
// with the old one word by word (a word is a run of letters, digits and
// marks; every other character, and every ideograph, stands alone), and
// the comparison narrowed to whole characters at both ends of each changed
// stretch. Each changed stretch is then written into the piece where it
// begins, so that it takes the formatting of the first run it spans; the
// characters it removes leave the pieces that held them; every piece
// outside the changes keeps its text, and so its node, as it was.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kw::docwright {

struct TextChange {
  size_t begin = 0, end = 0;  // bytes of the old text that go
  std::string text;           // what stands there instead
};

// The changes that turn `before` into `after`, in text order, none
// touching another. Past kMaxChangedWords words changed between the common
// head and tail, the whole stretch between them is one change.
inline constexpr size_t kMaxChangedWords = 2000;
std::vector<TextChange> text_changes(std::string_view before, std::string_view after);

// The new text of each piece of a paragraph whose pieces hold `pieces` (in
// order; together the old text) once its text becomes `after`. Text
// inserted where nothing is removed goes to the piece before it (the first
// piece at the very start). A paragraph without text gives no pieces: the
// caller writes `after` on its own.
std::vector<std::string> distribute_text(const std::vector<std::string>& pieces, std::string_view after);

// Calls rewrite(index, new text) for each piece whose text that changes.
template <class F>
void rewrite_changed_pieces(const std::vector<std::string>& pieces, std::string_view after, F&& rewrite) {
  std::vector<std::string> texts = distribute_text(pieces, after);
  for (size_t i = 0; i < pieces.size(); ++i) {
    if (texts[i] != pieces[i]) rewrite(i, texts[i]);
  }
}

}  // namespace kw::docwright
