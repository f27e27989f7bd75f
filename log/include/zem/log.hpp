// The structured event facade through which the libraries report what they do: every event has a
// target (the library), a level, a message and named fields. Events go to one installable sink;
// with none installed (the default) an event costs a load and a branch and its fields are never
// formatted.
#pragma once

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <atomic>
#include <concepts>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace zem::log {

enum class Level : std::uint8_t { Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

// A recorded field value: unsigned integers stay numbers, everything else is its debug print.
using FieldValue = std::variant<std::uint64_t, std::string>;

struct Field {
  std::string name;
  FieldValue value;
  bool operator==(const Field&) const = default;
};

struct Event {
  std::string target;
  Level level = Level::Info;
  std::string message;
  std::vector<Field> fields;

  // The field with this name, or nullptr.
  [[nodiscard]] const Field* field(std::string_view name) const;
};

using Sink = std::function<void(const Event&)>;

// Installs the one sink (replacing any other); an empty function uninstalls it.
void install_sink(Sink sink);
void uninstall_sink();

// The most verbose level that reaches the sink; Trace by default.
void set_max_level(Level level);
[[nodiscard]] Level max_level();

namespace detail {
extern std::atomic<bool> sink_installed;
extern std::atomic<std::uint8_t> max_level;
void dispatch(const Event& event);
}  // namespace detail

// True when an event of this level would reach a sink: the only cost paid when none is installed.
[[nodiscard]] inline bool enabled(Level level) {
  return detail::sink_installed.load(std::memory_order_acquire) &&
         static_cast<std::uint8_t>(level) <= detail::max_level.load(std::memory_order_relaxed);
}

// A named field that refers to its value; it is formatted only when the event is dispatched.
template <typename T>
struct FieldRef {
  std::string_view name;
  const T& value;
};

template <typename T>
[[nodiscard]] FieldRef<T> field(std::string_view name, const T& value) {
  return FieldRef<T>{name, value};
}

template <typename T>
[[nodiscard]] Field record(const FieldRef<T>& field) {
  // A plain char is a character, not a number, even on platforms where it is unsigned.
  if constexpr (std::unsigned_integral<T> && !std::same_as<T, bool> && !std::same_as<T, char>) {
    return Field{std::string(field.name), FieldValue(static_cast<std::uint64_t>(field.value))};
  } else {
    return Field{std::string(field.name), FieldValue(fmt::format("{}", field.value))};
  }
}

// Emits one event; its fields are formatted only when a sink wants it.
template <typename... T>
void emit(std::string_view target, Level level, std::string_view message,
          const FieldRef<T>&... fields) {
  if (!enabled(level)) {
    return;
  }
  Event event{std::string(target), level, std::string(message), {}};
  event.fields.reserve(sizeof...(T));
  (event.fields.push_back(record(fields)), ...);
  detail::dispatch(event);
}

// A sink that keeps every event it receives, for tests. Install it with `install()`; it stays
// installed until `uninstall_sink()` or until another sink replaces it.
class CapturingSink {
 public:
  CapturingSink() : state_(std::make_shared<State>()) {}

  void install() const;
  std::vector<Event> events() const;
  // The events with this message, in emission order.
  std::vector<Event> with_message(std::string_view message) const;
  void clear() const;

 private:
  struct State {
    mutable std::mutex mutex;
    std::vector<Event> events;
  };
  std::shared_ptr<State> state_;
};

}  // namespace zem::log

template <>
struct fmt::formatter<zem::log::Level> : fmt::formatter<std::string_view> {
  auto format(zem::log::Level level, fmt::format_context& ctx) const {
    std::string_view name = "TRACE";
    switch (level) {
      case zem::log::Level::Error:
        name = "ERROR";
        break;
      case zem::log::Level::Warn:
        name = "WARN";
        break;
      case zem::log::Level::Info:
        name = "INFO";
        break;
      case zem::log::Level::Debug:
        name = "DEBUG";
        break;
      case zem::log::Level::Trace:
        name = "TRACE";
        break;
    }
    return fmt::formatter<std::string_view>::format(name, ctx);
  }
};
