#include "Kestro/Account/StudyLevel.h"

#include <algorithm>
#include <cctype>

#include "Platform/UI/Localization.h"

namespace kestro {
namespace {

template <class E>
struct Entry {
  E value;
  std::string identifier;
  std::string title;
};

const std::vector<Entry<StudyLevel>>& entries(StudyLevel*) {
  static const std::vector<Entry<StudyLevel>> e = {
      {StudyLevel::secondary1, "secondary1", "Middle school"},
      {StudyLevel::secondary2, "secondary2", "High school"},
      {StudyLevel::student, "student", "Higher education"},
      {StudyLevel::other, "other", "Other"},
  };
  return e;
}

const std::vector<Entry<StudyCursus>>& entries(StudyCursus*) {
  static const std::vector<Entry<StudyCursus>> e = {
      {StudyCursus::general, "general", "General"},
      {StudyCursus::techno, "techno", "Technological"},
      {StudyCursus::pro, "pro", "Professional"},
  };
  return e;
}

const std::vector<Entry<StudyClass>>& entries(StudyClass*) {
  static const std::vector<Entry<StudyClass>> e = {
      {StudyClass::sixth, "sixth", "6th grade"},
      {StudyClass::fifth, "fifth", "5th grade"},
      {StudyClass::fourth, "fourth", "4th grade"},
      {StudyClass::third, "third", "3rd grade"},
      {StudyClass::second, "second", "Seconde"},
      {StudyClass::first, "first", "Première"},
      {StudyClass::terminale, "terminale", "Terminale"},
      {StudyClass::licence, "licenceAndLicencePro", "Licence"},
      {StudyClass::master, "master", "Master's"},
      {StudyClass::doctorate, "doctorate", "Doctorate"},
      {StudyClass::deugBtsDutDeust, "deugBtsDutDeust", "DEUG / BTS / DUT / DEUST"},
      {StudyClass::beSec1, "be_sec_1", "Secondary 1"},
      {StudyClass::beSec3, "be_sec_3", "Secondary 3"},
      {StudyClass::beSec4, "be_sec_4", "Secondary 4"},
      {StudyClass::beSec5, "be_sec_5", "Secondary 5"},
      {StudyClass::beSec6, "be_sec_6", "Secondary 6"},
      {StudyClass::beBachelier, "be_bachelier", "Bachelor"},
      {StudyClass::others, "others", "Other class"},
  };
  return e;
}

const std::vector<Entry<StudyField>>& entries(StudyField*) {
  static const std::vector<Entry<StudyField>> e = {
      {StudyField::law, "law", "Law"},
      {StudyField::geography, "geography", "Geography"},
      {StudyField::history, "history", "History"},
      {StudyField::mathematics, "mathematics", "Mathematics"},
      {StudyField::science, "science", "Science"},
      {StudyField::literature, "literature", "Literature"},
      {StudyField::chemistry, "chemistry", "Chemistry"},
      {StudyField::artDesign, "art_design", "Art & Design"},
      {StudyField::physics, "physics", "Physics"},
      {StudyField::biology, "biology", "Biology"},
      {StudyField::economics, "economics", "Economics"},
      {StudyField::languages, "languages", "Languages"},
      {StudyField::philosophy, "philosophy", "Philosophy"},
      {StudyField::computerScience, "computer_science", "Computer Science"},
      {StudyField::psychology, "psychology", "Psychology"},
      {StudyField::management, "management", "Management"},
      {StudyField::medicine, "medicine", "Medicine"},
      {StudyField::engineering, "engineering", "Engineering"},
      {StudyField::sociology, "sociology", "Sociology"},
      {StudyField::politicalScience, "political_science", "Political Science"},
      {StudyField::finance, "finance", "Finance"},
      {StudyField::marketing, "marketing", "Marketing"},
      {StudyField::accounting, "accounting", "Accounting"},
      {StudyField::linguistics, "linguistics", "Linguistics"},
      {StudyField::nursing, "nursing", "Nursing"},
      {StudyField::pharmacy, "pharmacy", "Pharmacy"},
      {StudyField::architecture, "architecture", "Architecture"},
      {StudyField::communication, "communication", "Communication"},
      {StudyField::music, "music", "Music"},
      {StudyField::dataScience, "data_science", "Data Science"},
      {StudyField::statistics, "statistics", "Statistics"},
      {StudyField::astronomy, "astronomy", "Astronomy"},
      {StudyField::earthScience, "earth_science", "Earth Science"},
      {StudyField::environmentalScience, "environmental_science", "Environmental Science"},
      {StudyField::journalism, "journalism", "Journalism"},
      {StudyField::cinema, "cinema", "Film Studies"},
      {StudyField::theater, "theater", "Theater"},
      {StudyField::religiousStudies, "religious_studies", "Religious Studies"},
      {StudyField::dentistry, "dentistry", "Dentistry"},
      {StudyField::anthropology, "anthropology", "Anthropology"},
      {StudyField::education, "education", "Education"},
      {StudyField::veterinary, "veterinary", "Veterinary Medicine"},
      {StudyField::sportsScience, "sports_science", "Sports Science"},
      {StudyField::agriculture, "agriculture", "Agriculture"},
  };
  return e;
}

template <class E>
const Entry<E>& entry(E v) {
  return entries(static_cast<E*>(nullptr))[static_cast<std::size_t>(v)];
}

}  // namespace

const std::string& rawValue(StudyLevel v) { return entry(v).identifier; }
const std::string& rawValue(StudyCursus v) { return entry(v).identifier; }
const std::string& rawValue(StudyClass v) { return entry(v).identifier; }
const std::string& rawValue(StudyField v) { return entry(v).identifier; }
// "Other" and "General" are ambiguous on their own; translators see which list they belong to.
std::string title(StudyLevel v) { return ui::localized(entry(v).title); }
std::string title(StudyCursus v) { return ui::localized(entry(v).title); }
std::string title(StudyClass v) { return ui::localized(entry(v).title); }
std::string title(StudyField v) { return ui::localized(entry(v).title); }

template <class E>
const std::vector<E>& allCases() {
  static const std::vector<E> cases = [] {
    std::vector<E> c;
    for (const auto& e : entries(static_cast<E*>(nullptr))) c.push_back(e.value);
    return c;
  }();
  return cases;
}

template <class E>
std::optional<E> fromRawValue(const std::string& identifier) {
  for (const auto& e : entries(static_cast<E*>(nullptr)))
    if (e.identifier == identifier) return e.value;
  return std::nullopt;
}

template const std::vector<StudyLevel>& allCases<StudyLevel>();
template const std::vector<StudyCursus>& allCases<StudyCursus>();
template const std::vector<StudyClass>& allCases<StudyClass>();
template const std::vector<StudyField>& allCases<StudyField>();
template std::optional<StudyLevel> fromRawValue<StudyLevel>(const std::string&);
template std::optional<StudyCursus> fromRawValue<StudyCursus>(const std::string&);
template std::optional<StudyClass> fromRawValue<StudyClass>(const std::string&);
template std::optional<StudyField> fromRawValue<StudyField>(const std::string&);

namespace studylevel {

std::optional<StudyLevel> parse(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  static const std::map<std::string, StudyLevel> accepted = {
      {"secondary1", StudyLevel::secondary1}, {"middle_school", StudyLevel::secondary1},
      {"secondary2", StudyLevel::secondary2}, {"high_school", StudyLevel::secondary2},
      {"student", StudyLevel::student},       {"college", StudyLevel::student},
      {"university", StudyLevel::student},    {"post_graduate", StudyLevel::student},
      {"other", StudyLevel::other},
  };
  auto it = accepted.find(*text);
  if (it == accepted.end()) return std::nullopt;
  return it->second;
}

const std::map<StudyLevel, std::vector<StudyClass>>& classLists() {
  using C = StudyClass;
  static const std::map<StudyLevel, std::vector<StudyClass>> lists = {
      {StudyLevel::secondary1, {C::sixth, C::fifth, C::fourth, C::third, C::beSec1, C::beSec3, C::beSec4, C::beSec5, C::beSec6}},
      {StudyLevel::secondary2, {C::second, C::first, C::terminale}},
      {StudyLevel::student, {C::licence, C::master, C::doctorate, C::deugBtsDutDeust, C::beBachelier, C::others}},
      {StudyLevel::other, {C::others}},
  };
  return lists;
}

std::vector<StudyCursus> cursusOptions(StudyLevel level) {
  if (level == StudyLevel::secondary2) return {StudyCursus::general, StudyCursus::techno, StudyCursus::pro};
  return {};
}

}  // namespace studylevel

namespace studyfield {

std::optional<StudyField> parse(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  static const std::map<std::string, std::string> aliases = {
      {"art_and_design", "art_design"},
      {"earth_sciences", "earth_science"},
      {"education_sciences", "education"},
      {"environmental_sciences", "environmental_science"},
      {"sciences", "science"},
      {"sports_sciences", "sports_science"},
      {"veterinary_medicine", "veterinary"},
  };
  auto it = aliases.find(*text);
  return fromRawValue<StudyField>(it == aliases.end() ? *text : it->second);
}

}  // namespace studyfield

namespace studyclass {

std::vector<StudyClass> options(StudyLevel level, const std::optional<std::string>& country) {
  std::string upper = country.value_or("");
  std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char c) { return std::toupper(c); });
  std::vector<StudyClass> list = studylevel::classLists().at(level);
  if (upper == "BE") return list;
  std::erase_if(list, [](StudyClass c) { return rawValue(c).rfind("be_", 0) == 0; });
  return list;
}

std::vector<StudyClass> options(const std::optional<std::string>& country, StudyLevel level) {
  return options(level, country);
}

}  // namespace studyclass

}  // namespace kestro
