#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Kestro/Chat/ReplyLanguage.h"
#include "Kestro/Voice/SpeechScript.h"
#include "Kestro/Voice/SpeechVoice.h"

namespace kestro {
namespace {

using Lang = SpeechScript::Language;

std::vector<std::string> ids(const std::vector<SpeechVoice>& list) {
  std::vector<std::string> out;
  for (const auto& v : list) out.push_back(v.id);
  return out;
}

TEST(SpeechVoiceTest, ListsAndLookups) {
  EXPECT_EQ(ids(SpeechVoice::english()),
            (std::vector<std::string>{"Harper", "Zoey", "Everly", "Juniper", "Maeve", "Preston",
                                      "Easton", "Micah", "Trevor", "Hugh"}));
  const auto& french = SpeechVoice::french();
  ASSERT_EQ(french.size(), 9u);
  EXPECT_EQ(french[4].id, "Arnaud");
  EXPECT_FALSE(french[4].isFemale);
  EXPECT_EQ(french[4].cloud, "onyx");  // no British persona shifts the male rows
  EXPECT_EQ(french[3].language, Lang::french);
  const SpeechVoice& maeve = SpeechVoice::english()[4];
  EXPECT_TRUE(maeve.isFemale);
  EXPECT_EQ(maeve.cloud, "alloy");
  EXPECT_EQ(maeve.color, ui::Color::rgb8(250, 204, 21));

  EXPECT_EQ(SpeechVoice::named("Noémie").id, "Harper");  // only English is searched
  EXPECT_EQ(SpeechVoice::named("Hugh").id, "Hugh");
  EXPECT_EQ(&SpeechVoice::voices(Lang::italian), &SpeechVoice::english());
  EXPECT_EQ(&SpeechVoice::voices(Lang::other), &SpeechVoice::english());
  EXPECT_EQ(&SpeechVoice::voices(Lang::portuguese), &SpeechVoice::portuguese());
  EXPECT_EQ(SpeechVoice::voices(Lang::german)[0].id, "Jette");
  EXPECT_EQ(SpeechVoice::voices(Lang::spanish)[3].id, "Lucía-Sol");
}

TEST(ReplyLanguageTest, RawValuesNamesAndResolution) {
  EXPECT_EQ(ReplyLanguage::fromRawValue("EN"), std::nullopt);
  EXPECT_EQ(ReplyLanguage::fromRawValue("ja"), ReplyLanguage::japanese);
  EXPECT_EQ(ReplyLanguage::fromRawValue(""), ReplyLanguage::automatic);
  EXPECT_EQ(ReplyLanguage(ReplyLanguage::automatic).englishName(), std::nullopt);
  EXPECT_EQ(ReplyLanguage(ReplyLanguage::portuguese).englishName(), "Portuguese");
  std::string raws;
  for (auto l : ReplyLanguage::allCases) raws += std::string(ReplyLanguage(l).rawValue()) + ",";
  EXPECT_EQ(raws, ",en,fr,es,de,it,pt,ar,zh,ja,");

  EXPECT_EQ(ReplyLanguage::resolve("", "fr"), ReplyLanguage::french);
  EXPECT_EQ(ReplyLanguage::resolve("", "fr-CA"), ReplyLanguage::english);
  EXPECT_EQ(ReplyLanguage::resolve("de", "fr"), ReplyLanguage::german);
  EXPECT_EQ(ReplyLanguage::resolve("klingon", ""), ReplyLanguage::english);
  EXPECT_EQ(ReplyLanguage(ReplyLanguage::japanese).greeting("Maeve"),
            "こんにちは、Maeveです。一緒にこの問題を解いてみましょう。");
}

TEST(SpeechScriptTest, SpeakableLines) {
  struct Case {
    const char* text;
    Lang language;
    const char* spoken;
  };
  const Case cases[] = {
      {"The area is $x^2$", Lang::english, "The area is x squared."},
      {"$\\frac{1}{2}$", Lang::english, "1 over 2."},
      {"\\sqrt{16} = 4", Lang::english, "the square root of 16 equals 4."},
      {"x \\leq 3", Lang::french, "x est inférieur ou égal à 3."},
      {"a ≠ b", Lang::german, "a ist ungleich b."},
      {"x^{n+1}", Lang::english, "x to the power of n+1."},
      {"x^20", Lang::english, "x to the power of 20."},
      {"x³", Lang::english, "x to the power of 3."},
      {"e^x", Lang::italian, "e elevato a x."},
      {"x^2", Lang::other, "x^2."},
      {"\\alpha", Lang::other, "."},
      {"\\frac{1}{2}", Lang::other, "12."},
      {"## Step 1", Lang::english, "Step 1."},
      {"- **Note**: check units", Lang::english, "Note: check units."},
      {"Read this:\n```swift\nlet x = 1\n```\nDone", Lang::english, "Read this: Done."},
      {"$$a\n= b$$", Lang::english, "a equals b."},
  };
  for (const auto& c : cases)
    EXPECT_EQ(SpeechScript::speakable(SpeechScript::plainText(c.text), c.language), c.spoken)
        << c.text;
  EXPECT_EQ(SpeechScript::plainText("$$a\n= b$$"), "$a = b$.");
  EXPECT_EQ(SpeechScript::plainText(""), "");
  // The companion's bubble shows inline formulas whole.
  EXPECT_EQ(SpeechScript::speakableText("**Yes**\n\n$\\pi \\times 2$"), "Yes. $\\pi \\times 2$.");
}

TEST(SpeechScriptTest, LanguageCodes) {
  std::string codes;
  for (auto l : {Lang::english, Lang::french, Lang::german, Lang::spanish, Lang::portuguese,
                 Lang::italian, Lang::other})
    codes += std::string(SpeechScript::code(l)) + ",";
  EXPECT_EQ(codes, "en,fr,de,es,pt,it,other,");
  EXPECT_EQ(SpeechScript::fromCode("pt"), Lang::portuguese);
  EXPECT_EQ(SpeechScript::fromCode("ja"), std::nullopt);
}

}  // namespace
}  // namespace kestro
