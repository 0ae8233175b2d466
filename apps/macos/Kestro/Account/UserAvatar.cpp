#include "Kestro/Account/UserAvatar.h"

#include <algorithm>

#include "Kestro/Account/Endpoints.h"
#include "MorphletUI/MorphletView.h"
#include "Platform/Foundation/Dispatch.h"
#include "Platform/Foundation/Log.h"
#include "Platform/UI/Scope.h"

namespace kestro {

using ui::View;

namespace {

const Logger& userAvatarLog() {
  static const Logger log("avatar");
  return log;
}

constexpr ui::DecodeLimits kPictureLimits{};  // 10 MiB, 4096 x 4096 pixels

}  // namespace

bool isLoadablePictureAddress(const std::string& address) {
  auto url = Url::parse(address);
  if (!url || !url->host) return false;
  std::string scheme = url->scheme;
  for (auto& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return scheme == "http" || scheme == "https";
}

std::shared_ptr<HttpTask> loadPicture(const std::string& address, Executor& executor,
                                      std::function<void(std::shared_ptr<const ui::PixelImage>)> completion,
                                      HttpClient& client) {
  // Every handler runs on `executor`, one at a time: the state needs no lock.
  struct Load {
    std::string bytes;
    std::function<void(std::shared_ptr<const ui::PixelImage>)> completion;
    std::weak_ptr<HttpTask> task;
    void finish(std::shared_ptr<const ui::PixelImage> picture) {
      if (auto c = std::move(completion)) {
        completion = nullptr;
        bytes.clear();
        c(std::move(picture));
      }
    }
    // Gives up at once: the rest of the body is never read.
    void abandon(const char* why) {
      if (!completion) return;
      userAvatarLog().notice("The profile picture was not shown: {}", Public(std::string(why)));
      if (auto t = task.lock()) t->cancel();
      finish(nullptr);
    }
  };
  auto load = std::make_shared<Load>();
  load->completion = std::move(completion);
  HttpRequest request;
  request.url = address;
  HttpStreamHandlers handlers;
  handlers.onResponse = [load](const HttpResponse& response) {
    if (response.status < 200 || response.status > 299) return load->abandon("the server did not send it");
    if (auto length = response.header("Content-Length")) {
      char* end = nullptr;
      unsigned long long n = std::strtoull(length->c_str(), &end, 10);
      if (end != length->c_str() && n > kPictureLimits.maxBytes) load->abandon("it is too large");
    }
  };
  handlers.onData = [load](std::string chunk) {
    if (!load->completion) return;
    if (load->bytes.size() + chunk.size() > kPictureLimits.maxBytes) return load->abandon("it is too large");
    load->bytes += chunk;
  };
  handlers.onComplete = [load](Result<void> result) {
    if (!load->completion) return;
    if (!result) return load->abandon("it could not be loaded");
    auto picture = ui::decodeImage(
        std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(load->bytes.data()), load->bytes.size()),
        kPictureLimits);
    if (!picture) return load->abandon("it is not a picture within the limits");
    load->finish(std::move(picture));
  };
  auto task = client.stream(std::move(request), executor, std::move(handlers));
  load->task = task;
  return task;
}

View UserAvatar(const std::optional<AuthStore::User>& user, double size) {
  if (!user) {
    return ui::symbol("person.crop.circle.fill")
        .font(ui::Font::system(size))
        .foregroundStyle(ui::Color::white(1, 0.6))
        .frame(size, size)
        .id("avatarSymbol");
  }
  View fallback = morphlet::MorphletView{user->id, std::nullopt, size, false, morphlet::MorphletAnimation::hover,
                                         std::nullopt, false, user->name};
  // Only web addresses are loaded: a "file:" or other address never is.
  if (!user->image || !isLoadablePictureAddress(*user->image)) return fallback.frame(size, size).id("avatarMorphlet");
  std::string address = *user->image;
  return ui::component("UserAvatar", [fallback, address, size](ui::Scope& scope) {
           auto picture = scope.state(std::shared_ptr<const ui::PixelImage>());
           View content = fallback;
           if (const auto& p = picture.get()) {
             // Scaled to fill the square, its aspect ratio kept; the circle cuts the overflow.
             double scale = size / std::min(p->width, p->height);
             content = ui::image(p).frame(p->width * scale, p->height * scale).id("avatarPictureImage");
           }
           return content.frame(size, size)
               .clipShape(ui::Shape::circle())
               .task(address, [picture, address](std::shared_ptr<bool> cancelled) {
                 picture.set(nullptr);
                 loadPicture(address, mainQueue(), [picture, cancelled](std::shared_ptr<const ui::PixelImage> p) {
                   if (!*cancelled) picture.set(std::move(p));
                 });
               });
         })
      .frame(size, size)
      .id("avatarPicture");
}

}  // namespace kestro
