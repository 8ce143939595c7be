#pragma once
// Desktop notifications. The Linux form (libnotify) lives in the desktop program; tests use the
// recording fake. Every call may block for seconds: callers run them on the blocking pool.

#include <expected>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::platform {

enum class DesktopPermission { Granted, Denied, NotDetermined, Unsupported };

// "granted", "denied", "notDetermined" or "unsupported".
inline std::string_view permission_json(DesktopPermission permission) {
  switch (permission) {
    case DesktopPermission::Granted:
      return "granted";
    case DesktopPermission::Denied:
      return "denied";
    case DesktopPermission::NotDetermined:
      return "notDetermined";
    case DesktopPermission::Unsupported:
      break;
  }
  return "unsupported";
}

class Notifier {
 public:
  virtual ~Notifier() = default;
  virtual DesktopPermission permission() = 0;
  // Asks the user where the system asks; otherwise the same as permission().
  virtual DesktopPermission request_permission() = 0;
  // Posts now; the error says why it could not be shown.
  virtual std::expected<void, std::string> show(const std::string& title, const std::string& body) = 0;
};

struct PostedNotification {
  std::string title;
  std::string body;
  bool operator==(const PostedNotification&) const = default;
};

// Keeps what was posted; answers with the permission and the posting error it was given.
class RecordingNotifier : public Notifier {
 public:
  explicit RecordingNotifier(DesktopPermission permission = DesktopPermission::Granted)
      : permission_(permission) {}
  DesktopPermission permission() override {
    std::lock_guard lock(mu_);
    return permission_;
  }
  DesktopPermission request_permission() override {
    std::lock_guard lock(mu_);
    ++requests_;
    if (permission_ == DesktopPermission::NotDetermined) permission_ = answer_;
    return permission_;
  }
  std::expected<void, std::string> show(const std::string& title, const std::string& body) override {
    std::lock_guard lock(mu_);
    if (!post_error_.empty()) return std::unexpected(post_error_);
    posted_.push_back({title, body});
    return {};
  }

  void set_permission(DesktopPermission permission) {
    std::lock_guard lock(mu_);
    permission_ = permission;
  }
  // What a request turns NotDetermined into.
  void answer_requests_with(DesktopPermission answer) {
    std::lock_guard lock(mu_);
    answer_ = answer;
  }
  void fail_posts_with(std::string error) {
    std::lock_guard lock(mu_);
    post_error_ = std::move(error);
  }
  std::vector<PostedNotification> posted() const {
    std::lock_guard lock(mu_);
    return posted_;
  }
  int requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }

 private:
  mutable std::mutex mu_;
  DesktopPermission permission_;
  DesktopPermission answer_ = DesktopPermission::Granted;
  std::string post_error_;
  std::vector<PostedNotification> posted_;
  int requests_ = 0;
};

}  // namespace corvane::platform
