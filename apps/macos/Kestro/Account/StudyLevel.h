#pragma once

// What a student can choose in the study profile: level, class, high-school track and field of
// study. Each case's identifier is what the profile row stores.

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace kestro {

enum class StudyLevel { secondary1, secondary2, student, other };
enum class StudyCursus { general, techno, pro };
enum class StudyClass {
  sixth, fifth, fourth, third, second, first, terminale, licence, master, doctorate, deugBtsDutDeust,
  beSec1, beSec3, beSec4, beSec5, beSec6, beBachelier, others,
};
enum class StudyField {
  law, geography, history, mathematics, science, literature, chemistry, artDesign, physics, biology, economics,
  languages, philosophy, computerScience, psychology, management, medicine, engineering, sociology,
  politicalScience, finance, marketing, accounting, linguistics, nursing, pharmacy, architecture, communication,
  music, dataScience, statistics, astronomy, earthScience, environmentalScience, journalism, cinema, theater,
  religiousStudies, dentistry, anthropology, education, veterinary, sportsScience, agriculture,
};

// The stored identifiers, the English titles (looked up in the string table) and every case.
const std::string& rawValue(StudyLevel v);
const std::string& rawValue(StudyCursus v);
const std::string& rawValue(StudyClass v);
const std::string& rawValue(StudyField v);
std::string title(StudyLevel v);
std::string title(StudyCursus v);
std::string title(StudyClass v);
std::string title(StudyField v);

template <class E>
const std::vector<E>& allCases();
// The case of exactly this identifier, or nothing.
template <class E>
std::optional<E> fromRawValue(const std::string& identifier);

namespace studylevel {
// Also accepts the service's identifiers ("high_school", "university", ...); exact match.
std::optional<StudyLevel> parse(const std::optional<std::string>& text);
// The classes each level offers, in order.
const std::map<StudyLevel, std::vector<StudyClass>>& classLists();
// The tracks a level offers: only the last years of secondary school have them.
std::vector<StudyCursus> cursusOptions(StudyLevel level);
}  // namespace studylevel

namespace studyfield {
// Also accepts the service's plural and long forms ("sciences", "veterinary_medicine", ...).
std::optional<StudyField> parse(const std::optional<std::string>& text);
}  // namespace studyfield

namespace studyclass {
// The level's classes; the Belgian ones only when the country is "BE" in any capitals.
std::vector<StudyClass> options(StudyLevel level, const std::optional<std::string>& country);
// The same, under the settings' argument order.
std::vector<StudyClass> options(const std::optional<std::string>& country, StudyLevel level);
}  // namespace studyclass

}  // namespace kestro
