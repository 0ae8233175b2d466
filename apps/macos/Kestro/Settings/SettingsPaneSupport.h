#pragma once

// What the settings panes share besides their public building blocks; only the settings sources
// include this.

#include <functional>
#include <string>
#include <memory>
#include <utility>
#include <vector>

#include "Kestro/Account/Endpoints.h"
#include "Kestro/Shell/AppSettings.h"
#include "Kestro/Shell/Styles.h"
#include "Platform/UI/Controls.h"
#include "Platform/UI/Localization.h"
#include "Platform/UI/View.h"
#include "Platform/UI/Workspace.h"

namespace kestro::settings_detail {

using ui::Alignment;
using ui::Color;
using ui::EdgeInsets;
using ui::Font;
using ui::FontWeight;
using ui::HAlign;
using ui::Scope;
using ui::Shape;
using ui::VAlign;
using ui::View;
using ui::localized;

// A flexible frame that fills the available width, its content at the leading edge.
inline View fillWidth(View v, Alignment a = Alignment::leading()) {
  return v.frame(View::Flex{{}, {}, ui::kInfinity, {}, {}, {}, a});
}

inline View plainButton(View label, std::function<void()> action) {
  return ui::button(std::move(label), std::move(action)).buttonStyle(ui::plainButtonStyleLabel);
}

// A Bool or other value of a store's preference, read and written through it.
template <class Owner, class T>
ui::Binding<T> bind(std::shared_ptr<Owner> owner, Preference<T> Owner::*member) {
  return {[owner, member] { return ((*owner).*member).get(); },
          [owner, member](const T& v) { ((*owner).*member).set(v); }};
}

inline View arrowSymbol(bool hovering) {
  return ui::symbol("arrow.up.right")
      .font(Font::system(10, FontWeight::Bold))
      .foregroundStyle(Color::white(1, hovering ? 0.8 : 0.35));
}

inline View chipButton(const std::string& title, std::function<void()> action, EdgeInsets padding,
                       const std::string& id) {
  return ui::button(ui::text(title), std::move(action))
      .buttonStyle(ChipButtonStyle{padding})
      .id(id);
}

inline void openLink(const Url& url) {
  ui::openURL(url.text);
}

// A pane's captions and cards, one under the other with 8 points above each, as the shell
// stacks them in its column.
inline View paneBody(std::vector<View> views) {
  for (View& v : views) v = v.paddingTop(8);
  return ui::vstack(std::move(views), HAlign::Leading, 0);
}

// What "Quit Kestro" runs: the handler set by setSettingsQuitHandler, if any.
std::function<void()>& quitHandler();

}  // namespace kestro::settings_detail
