#include "Platform/UI/View.h"

#include "Platform/UI/Node.h"

namespace kestro::ui {
namespace {

std::shared_ptr<Node> make(NodeKind k) {
  auto n = std::make_shared<Node>();
  n->kind = k;
  return n;
}

}  // namespace

Transition Transition::combined(const Transition& o) const {
  auto mix = [](TransitionEffect a, const TransitionEffect& b) {
    a.opacity *= b.opacity;
    if (b.scale != 1) {
      a.scale *= b.scale;
      a.anchor = b.anchor;
    }
    a.offset.width += b.offset.width;
    a.offset.height += b.offset.height;
    a.sizeFraction.width += b.sizeFraction.width;
    a.sizeFraction.height += b.sizeFraction.height;
    return a;
  };
  return {mix(insertion, o.insertion), mix(removal, o.removal)};
}

View::View() : node_(make(NodeKind::Empty)) {}

namespace {
View modified(const View& content, ModifierKind kind, const std::function<void(Node&)>& fill = {}) {
  auto n = make(NodeKind::Modified);
  n->modifier = kind;
  n->children.push_back(content);
  if (fill) fill(*n);
  return View(n);
}
}  // namespace

View View::padding(EdgeInsets insets) const {
  return modified(*this, ModifierKind::Padding, [&](Node& n) { n.insets = insets; });
}
View View::frame(std::optional<double> w, std::optional<double> h, Alignment a) const {
  return modified(*this, ModifierKind::Frame, [&](Node& n) {
    n.width = w;
    n.height = h;
    n.alignment = a;
  });
}
View View::frame(Flex f) const {
  return modified(*this, ModifierKind::FlexFrame, [&](Node& n) {
    n.flex = f;
    n.alignment = f.alignment;
  });
}
View View::fixedSize(bool h, bool v) const {
  return modified(*this, ModifierKind::FixedSize, [&](Node& n) {
    n.fixedH = h;
    n.fixedV = v;
  });
}
View View::offset(double x, double y) const {
  return modified(*this, ModifierKind::Offset, [&](Node& n) {
    n.x = x;
    n.y = y;
  });
}
View View::background(View v, Alignment a) const {
  return modified(*this, ModifierKind::Background, [&](Node& n) {
    n.children.push_back(v);
    n.alignment = a;
  });
}
View View::overlay(View v, Alignment a) const {
  return modified(*this, ModifierKind::Overlay, [&](Node& n) {
    n.children.push_back(v);
    n.alignment = a;
  });
}
View View::layoutPriority(double p) const {
  return modified(*this, ModifierKind::LayoutPriority, [&](Node& n) { n.value = p; });
}
View View::opacity(double o) const {
  return modified(*this, ModifierKind::Opacity, [&](Node& n) { n.value = o; });
}
View View::scaleEffect(double sx, double sy, UnitPoint anchor) const {
  return modified(*this, ModifierKind::Scale, [&](Node& n) {
    n.x = sx;
    n.y = sy;
    n.anchor = anchor;
  });
}
View View::rotationEffect(double degrees, UnitPoint anchor) const {
  return modified(*this, ModifierKind::Rotation, [&](Node& n) {
    n.value = degrees;
    n.anchor = anchor;
  });
}
View View::shadow(Color c, double radius, double x, double y) const {
  return modified(*this, ModifierKind::Shadow, [&](Node& n) {
    n.color = c;
    n.value = radius;
    n.x = x;
    n.y = y;
  });
}
View View::blur(double radius) const {
  return modified(*this, ModifierKind::Blur, [&](Node& n) { n.value = radius; });
}
View View::clipShape(Shape s) const {
  return modified(*this, ModifierKind::Clip, [&](Node& n) { n.shape = std::move(s); });
}
View View::contentShape(Shape s) const {
  return modified(*this, ModifierKind::ContentShape, [&](Node& n) { n.shape = std::move(s); });
}
View View::allowsHitTesting(bool enabled) const {
  return modified(*this, ModifierKind::HitTesting, [&](Node& n) { n.flag = enabled; });
}
View View::foregroundStyle(Paint p) const {
  return modified(*this, ModifierKind::Foreground, [&](Node& n) { n.paint = std::move(p); });
}
View View::font(Font f) const {
  return modified(*this, ModifierKind::Font, [&](Node& n) { n.font = f; });
}
View View::lineLimit(std::optional<int> l) const {
  return modified(*this, ModifierKind::LineLimit, [&](Node& n) { n.lineLimit = l; });
}
View View::truncationMode(TruncationMode m) const {
  return modified(*this, ModifierKind::Truncation, [&](Node& n) { n.truncation = m; });
}
View View::lineSpacing(double s) const {
  return modified(*this, ModifierKind::LineSpacing, [&](Node& n) { n.value = s; });
}
View View::multilineTextAlignment(TextAlignment a) const {
  return modified(*this, ModifierKind::TextAlign, [&](Node& n) { n.textAlign = a; });
}
View View::textSelection(bool e) const {
  return modified(*this, ModifierKind::TextSelection, [&](Node& n) { n.flag = e; });
}
View View::onHover(std::function<void(bool)> f) const {
  return modified(*this, ModifierKind::OnHover, [&](Node& n) { n.onHover = std::move(f); });
}
View View::onContinuousHover(std::function<void(std::optional<Point>)> f) const {
  return modified(*this, ModifierKind::ContinuousHover,
                  [&](Node& n) { n.onContinuousHover = std::move(f); });
}
View View::onTap(std::function<void()> f) const {
  return modified(*this, ModifierKind::OnTap, [&](Node& n) { n.callback = std::move(f); });
}
View View::onDrag(std::function<void(const DragValue&)> changed,
                  std::function<void(const DragValue&)> ended, double minimumDistance) const {
  return modified(*this, ModifierKind::OnDrag, [&](Node& n) {
    n.dragChanged = std::move(changed);
    n.dragEnded = std::move(ended);
    n.value = minimumDistance;
  });
}
View View::disabled(bool d) const {
  return modified(*this, ModifierKind::Disabled, [&](Node& n) { n.flag = d; });
}
View View::help(std::string tooltip) const {
  return modified(*this, ModifierKind::Help, [&](Node& n) { n.string = std::move(tooltip); });
}
View View::keyboardShortcut(KeyEquivalent k) const {
  return modified(*this, ModifierKind::KeyboardShortcut, [&](Node& n) { n.key = std::move(k); });
}
View View::buttonStyle(ButtonStyle s) const {
  return modified(*this, ModifierKind::ButtonStyle, [&](Node& n) { n.buttonStyle = std::move(s); });
}
View View::popover(Binding<bool> isPresented, View content) const {
  bool shown = isPresented();
  return modified(*this, ModifierKind::Popover, [&](Node& n) {
    n.presented = std::move(isPresented);
    n.children.push_back(shown ? content : empty());
  });
}
View View::id(std::string identity) const {
  return modified(*this, ModifierKind::Identity, [&](Node& n) { n.string = std::move(identity); });
}
View View::cursor(CursorShape shape) const {
  return modified(*this, ModifierKind::Cursor, [&](Node& n) { n.value = double(int(shape)); });
}
View View::underline(bool active) const {
  return environment("ui.underline", active);
}
View View::accessibilityLabel(std::string l) const {
  return modified(*this, ModifierKind::AccessibilityLabel,
                  [&](Node& n) { n.string = std::move(l); });
}
View View::accessibilityElement(std::string label, AccessibilityTraits traits) const {
  return modified(*this, ModifierKind::AccessibilityLabel, [&](Node& n) {
    n.string = std::move(label);
    n.flag = true;  // one element: children ignored
    n.value = double(unsigned(traits));
  });
}
View View::accessibilityAddTraits(AccessibilityTraits traits) const {
  return modified(*this, ModifierKind::AccessibilityTraits,
                  [&](Node& n) { n.value = double(unsigned(traits)); });
}
View View::accessibilityValue(std::string v) const {
  return modified(*this, ModifierKind::AccessibilityValue,
                  [&](Node& n) { n.string = std::move(v); });
}
View View::environment(const std::string& key, std::any value) const {
  return modified(*this, ModifierKind::Environment, [&](Node& n) {
    n.envKey = key;
    n.envValue = std::move(value);
  });
}
View View::environmentObjectErased(std::type_index type, std::shared_ptr<void> object) const {
  return modified(*this, ModifierKind::EnvironmentObject, [&](Node& n) {
    n.envType = type;
    n.envObject = std::move(object);
  });
}
View View::onAppear(std::function<void()> f) const {
  return modified(*this, ModifierKind::OnAppear, [&](Node& n) { n.callback = std::move(f); });
}
View View::onDisappear(std::function<void()> f) const {
  return modified(*this, ModifierKind::OnDisappear, [&](Node& n) { n.callback = std::move(f); });
}
View View::onChangeErased(AnyValue value,
                          std::function<void(const AnyValue&, const AnyValue&)> f) const {
  return modified(*this, ModifierKind::OnChange, [&](Node& n) {
    n.keyValue = std::move(value);
    n.onChange = std::move(f);
  });
}
View View::taskErased(AnyValue key, std::function<void(std::shared_ptr<bool>)> body) const {
  return modified(*this, ModifierKind::Task, [&](Node& n) {
    n.keyValue = std::move(key);
    n.task = std::move(body);
  });
}
View View::animationErased(std::optional<Animation> a, AnyValue value) const {
  return modified(*this, ModifierKind::Animation, [&](Node& n) {
    n.animation = a;
    n.keyValue = std::move(value);
  });
}
View View::transition(Transition t) const {
  return modified(*this, ModifierKind::Transition, [&](Node& n) { n.transition = t; });
}

View View::contentTransition(const std::string& content, Transition t) const {
  // An identity per content turns a change into a removal and an insertion; an identity inside
  // the view still names it.
  return zstack({transition(t).id("content:" + content)});
}

View empty() {
  return View();
}

View text(std::string s) {
  auto n = make(NodeKind::Text);
  n->string = std::move(s);
  return View(n);
}
View symbol(std::string name) {
  auto n = make(NodeKind::Symbol);
  n->string = std::move(name);
  return View(n);
}
View image(std::string path, bool templateImage) {
  auto n = make(NodeKind::Image);
  n->string = std::move(path);
  n->templateImage = templateImage;
  return View(n);
}
View image(std::shared_ptr<const PixelImage> pixels) {
  auto n = make(NodeKind::Image);
  n->pixels = std::move(pixels);
  return View(n);
}
View appIcon() {
  return View(make(NodeKind::AppIcon));
}
View spacer(std::optional<double> minLength) {
  auto n = make(NodeKind::Spacer);
  n->minLength = minLength;
  return View(n);
}

namespace {
View shapeView(Shape s, ShapeMode mode, Paint p, StrokeStyle style) {
  auto n = make(NodeKind::Shape);
  n->shape = std::move(s);
  n->shapeMode = mode;
  n->paint = std::move(p);
  n->stroke = style;
  return View(n);
}
}  // namespace

View color(Color c) {
  return shapeView(Shape::rectangle(), ShapeMode::Fill, c, {});
}
View fill(Shape s, Paint p) {
  return shapeView(std::move(s), ShapeMode::Fill, std::move(p), {});
}
View shape(Shape s) {
  return shapeView(std::move(s), ShapeMode::Foreground, {}, {});
}
View stroke(Shape s, Paint p, StrokeStyle style) {
  return shapeView(std::move(s), ShapeMode::Stroke, std::move(p), style);
}
View strokeBorder(Shape s, Paint p, double w) {
  StrokeStyle st;
  st.lineWidth = w;
  return shapeView(std::move(s), ShapeMode::StrokeBorder, std::move(p), st);
}
View linearGradient(Gradient g, UnitPoint from, UnitPoint to) {
  return fill(Shape::rectangle(), Paint::linear(std::move(g), from, to));
}
View ellipticalGradient(Gradient g, UnitPoint center, double f0, double f1) {
  return fill(Shape::rectangle(), Paint::elliptical(std::move(g), center, f0, f1));
}

View canvas(std::function<void(GraphicsContext&, Size)> draw) {
  auto n = make(NodeKind::Canvas);
  n->draw = std::move(draw);
  return View(n);
}
View canvas(std::vector<double> data, std::function<void(GraphicsContext&, Size)> draw) {
  auto n = make(NodeKind::Canvas);
  n->draw = std::move(draw);
  n->shape.animatableData = std::move(data);
  return View(n);
}

namespace {
View stackView(StackKind k, std::vector<View> children, Alignment a, std::optional<double> spacing,
               bool lazy) {
  auto n = make(NodeKind::Stack);
  n->stack = k;
  n->children = std::move(children);
  n->alignment = a;
  n->spacing = spacing;
  n->lazy = lazy;
  return View(n);
}
}  // namespace

View hstack(std::vector<View> c, VAlign a, std::optional<double> s) {
  return stackView(StackKind::Horizontal, std::move(c), {HAlign::Center, a}, s, false);
}
View vstack(std::vector<View> c, HAlign a, std::optional<double> s) {
  return stackView(StackKind::Vertical, std::move(c), {a, VAlign::Center}, s, false);
}
View zstack(std::vector<View> c, Alignment a) {
  return stackView(StackKind::Layered, std::move(c), a, 0, false);
}
View lazyVStack(std::vector<View> c, HAlign a, std::optional<double> s) {
  return stackView(StackKind::Vertical, std::move(c), {a, VAlign::Center}, s, true);
}
View lazyVStack(size_t count, std::function<std::string(size_t)> identity,
                std::function<View(size_t)> row, HAlign a, std::optional<double> s) {
  auto n = make(NodeKind::Stack);
  n->stack = StackKind::Vertical;
  n->alignment = {a, VAlign::Center};
  n->spacing = s;
  n->lazy = true;
  n->lazyCount = count;
  n->lazyId = std::move(identity);
  n->lazyRow = std::move(row);
  return View(n);
}
View group(std::vector<View> c) {
  auto n = make(NodeKind::Group);
  n->children = std::move(c);
  return View(n);
}

View scrollView(View content, ScrollOptions options) {
  auto n = make(NodeKind::Scroll);
  n->children.push_back(std::move(content));
  n->scroll = std::move(options);
  return View(n);
}
View scrollReader(std::function<View(ScrollProxy)> body) {
  auto n = make(NodeKind::ScrollReader);
  n->readerBody = std::move(body);
  return View(n);
}
View button(View label, std::function<void()> action) {
  auto n = make(NodeKind::Button);
  n->children.push_back(std::move(label));
  n->action = std::move(action);
  return View(n);
}
View textField(Binding<std::string> text, std::string placeholder, TextFieldOptions options) {
  auto n = make(NodeKind::TextField);
  n->textBinding = std::move(text);
  n->string = std::move(placeholder);
  n->field = std::move(options);
  return View(n);
}
View progressSpinner(double diameter) {
  auto n = make(NodeKind::Spinner);
  n->diameter = diameter;
  return View(n);
}
View component(std::string typeName, std::function<View(Scope&)> body) {
  auto n = make(NodeKind::Component);
  n->string = std::move(typeName);
  n->body = std::move(body);
  return View(n);
}
View timeline(std::function<View(double)> body, bool paused, double minimumInterval) {
  auto n = make(NodeKind::Timeline);
  n->timelineBody = std::move(body);
  n->paused = paused;
  n->minimumInterval = minimumInterval;
  return View(n);
}

View plainButtonStyleLabel(View label, bool pressed) {
  return label.opacity(pressed ? 0.7 : 1);
}

}  // namespace kestro::ui
