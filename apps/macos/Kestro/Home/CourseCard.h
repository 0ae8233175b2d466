#pragma once

// The home tab's card of the selected course: a counting heading, the course's name and progress
// in words, its proficiency pill and a small pile of outline sheets for the units that come next.

#include <array>
#include <optional>
#include <string>
#include <vector>

#include "Kestro/Account/CourseStore.h"
#include "Platform/UI/View.h"

namespace kestro {

// A capsule with a percentage; its paddings scale with the font.
struct PercentPill {
  int percent = 0;  // shown clamped to 0...100
  double fontSize = 10.5;

  ui::EdgeInsets padding() const;
  ui::View body() const;
  operator ui::View() const { return body(); }  // NOLINT: a pill is a view
};

// The mastery box in front of a skill's name.
struct SkillCheckbox {
  Course::Skill skill;

  // The box's fill: none below level 1 (an outline only), blue while learning, green once
  // mastered.
  static std::optional<ui::Color> fill(const Course::Skill& skill);
  ui::View body() const;
  operator ui::View() const { return body(); }  // NOLINT: a box is a view
};

struct SkillRow {
  Course::Skill skill;
  bool isNext = false;  // drawn bold
  ui::View body() const;
  operator ui::View() const { return body(); }  // NOLINT: a row is a view
};

// Up to three tilted sheets; the front one lists the skills of the unit being worked on.
struct OutlinePile {
  struct Placement {
    double rotation, x, y;  // degrees about the centre, then points
  };
  static const std::array<Placement, 3>& sheetPlacements();

  Course course;

  // The unit holding the next skill (the first unit when all are mastered) and the ones after it,
  // at most three.
  static std::vector<Course::Unit> units(const Course& course);
  ui::View body() const;
  operator ui::View() const { return body(); }  // NOLINT: a pile is a view
};

// Reads the notch view model and the course store from the environment. `courses` is the loaded
// list; an empty one draws nothing.
struct CourseCard {
  std::vector<Course> courses;

  // The progress of `course` in one to three localized sentences.
  static std::string summary(const Course& course);
  // The smaller of the selection and the last index.
  static std::size_t shownIndex(std::size_t count, int selectedIndex);
  // "Continue learning", with the position among several courses.
  static std::string heading(std::size_t count, int selectedIndex);
  // The course's name after its study domain's emoji, as the card and the sheet title it.
  static std::string title(const Course& course);
  ui::View body() const;
  operator ui::View() const { return body(); }  // NOLINT: a card is a view
};

}  // namespace kestro
