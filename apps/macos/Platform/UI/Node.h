#pragma once

// The plain-data nodes behind View. Read by the live layer only.

#include "Platform/UI/View.h"

namespace kestro::ui {

class StyledText;

enum class NodeKind {
  Empty,
  Text,
  Symbol,
  Image,
  AppIcon,
  Spacer,
  Shape,
  Canvas,
  Stack,  // horizontal, vertical, layered
  Group,
  Scroll,
  ScrollReader,
  Button,
  TextField,
  Spinner,
  Component,
  Timeline,
  Modified,
};

enum class StackKind { Horizontal, Vertical, Layered };

enum class ModifierKind {
  Padding,
  Frame,
  FlexFrame,
  FixedSize,
  Offset,
  Background,
  Overlay,
  LayoutPriority,
  Opacity,
  Scale,
  Rotation,
  Shadow,
  Blur,
  Clip,
  ContentShape,
  HitTesting,
  Foreground,
  Font,
  LineLimit,
  Truncation,
  LineSpacing,
  TextAlign,
  TextSelection,
  OnHover,
  OnTap,
  OnDrag,
  Disabled,
  Help,
  KeyboardShortcut,
  ButtonStyle,
  Identity,
  AccessibilityLabel,
  AccessibilityValue,
  Environment,
  EnvironmentObject,
  OnAppear,
  OnDisappear,
  OnChange,
  Task,
  Animation,
  Transition,
  Popover,
  ContinuousHover,
  AccessibilityTraits,
  Cursor,
};

enum class ShapeMode { Fill, Stroke, StrokeBorder, Foreground };

struct Node {
  NodeKind kind = NodeKind::Empty;

  // Leaves.
  std::string string;                        // text, symbol name, image path, component type name
  std::shared_ptr<const StyledText> styled;  // styled text; `string` then holds its plain text
  Shape shape;
  ShapeMode shapeMode = ShapeMode::Fill;
  Paint paint;
  StrokeStyle stroke;
  std::optional<double> minLength;  // spacer
  bool templateImage = false;
  std::shared_ptr<const PixelImage> pixels;  // image from memory instead of a file
  std::function<void(GraphicsContext&, Size)> draw;
  double diameter = 16;

  // Containers.
  StackKind stack = StackKind::Vertical;
  Alignment alignment;
  std::optional<double> spacing;
  bool lazy = false;
  // Rows built on demand (lazyRow set): their number, identities and builder.
  size_t lazyCount = 0;
  std::function<std::string(size_t)> lazyId;
  std::function<View(size_t)> lazyRow;
  std::vector<View> children;
  // A horizontal stack that lines its children up on their first text baselines.
  bool firstBaseline = false;
  // A grid of as many columns of at least this width as fit (a vertical stack of cells).
  std::optional<double> gridMinimum;
  double gridSpacing = 0;

  // Scroll, button, text field, components.
  ScrollOptions scroll;
  std::function<View(ScrollProxy)> readerBody;
  std::function<void()> action;
  Binding<std::string> textBinding;
  Binding<bool> presented;
  TextFieldOptions field;
  std::function<View(Scope&)> body;
  std::function<View(double)> timelineBody;
  bool paused = false;
  double minimumInterval = 0;  // timeline: updates sooner than this reuse the content

  // Modified: `children[0]` is the content, `children[1]` a background or overlay.
  ModifierKind modifier = ModifierKind::Padding;
  EdgeInsets insets;
  std::optional<double> width, height;
  View::Flex flex;
  bool fixedH = true, fixedV = true;
  double x = 0, y = 0;
  double value = 0;
  UnitPoint anchor;
  Color color;
  Font font;
  std::optional<int> lineLimit;
  TruncationMode truncation = TruncationMode::Tail;
  TextAlignment textAlign = TextAlignment::Leading;
  bool flag = false;
  std::function<void(bool)> onHover;
  std::function<void(std::optional<Point>)> onContinuousHover;
  std::function<void()> callback;
  std::function<void(const DragValue&)> dragChanged, dragEnded;
  KeyEquivalent key;
  ButtonStyle buttonStyle;
  std::string envKey;
  std::any envValue;
  std::type_index envType = std::type_index(typeid(void));
  std::shared_ptr<void> envObject;
  AnyValue keyValue;
  std::function<void(const AnyValue&, const AnyValue&)> onChange;
  std::function<void(std::shared_ptr<bool>)> task;
  std::optional<Animation> animation;
  Transition transition;

  const View& content() const { return children.at(0); }
};

}  // namespace kestro::ui
