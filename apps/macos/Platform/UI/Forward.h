#pragma once

// Names of the UI layer for headers that only mention them.

namespace kestro::ui {

class View;
class Scope;
class ViewHost;
class Window;
class StatusItem;
class MainMenu;
class Sound;
class GraphicsContext;
class Path;
struct Shape;
struct Paint;
struct Color;
struct Font;
struct Animation;
struct Transition;
struct Screen;
struct Element;
template <typename T>
class State;
template <typename T>
struct Binding;

}  // namespace kestro::ui
