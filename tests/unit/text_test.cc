// Telling valid UTF-8 sequences from stray bytes, which the graph of -g
// and the compile database of -J escape.
#include "base/text.h"

#include <string>

#include "support.h"

namespace tolven {
namespace {

struct Utf8Case {
  std::string text;
  std::size_t length;  // of the sequence at the start
};

TEST(Utf8SequenceLength, TellsWholeSequencesFromStrayBytes) {
  const Utf8Case cases[] = {
      {"a", 1},
      {std::string(1, '\0'), 1},
      {"\xc3\xa9", 2},          // U+00E9
      {"\xe2\x82\xac", 3},      // U+20AC
      {"\xf0\x9f\x98\x80", 4},  // U+1F600
      {"\xf4\x8f\xbf\xbf", 4},  // U+10FFFF, the last
      {"\xe9", 0},              // Latin-1, not UTF-8
      {"\x80", 0},              // a continuation byte alone
      {"\xc3", 0},              // cut short
      {"\xe2\x82", 0},          // cut short
      {"\xc3(", 0},             // no continuation byte
      {"\xc0\xaf", 0},          // overlong "/"
      {"\xc1\xbf", 0},          // overlong
      {"\xe0\x80\xaf", 0},      // overlong
      {"\xf0\x80\x80\xaf", 0},  // overlong
      {"\xed\xa0\x80", 0},      // a surrogate
      {"\xf4\x90\x80\x80", 0},  // beyond U+10FFFF
      {"\xf5\x80\x80\x80", 0},  // never a lead byte
      {"\xff", 0},
  };
  for (const Utf8Case& c : cases)
    EXPECT_EQ(utf8_sequence_length(c.text, 0), c.length)
        << testing::PrintToString(c.text);
}

TEST(Utf8SequenceLength, LooksAtTheGivenPlace) {
  EXPECT_EQ(utf8_sequence_length("x\xc3\xa9", 1), 2u);
  EXPECT_EQ(utf8_sequence_length("\xc3\xa9\xa9", 2), 0u);
}

}  // namespace
}  // namespace tolven
