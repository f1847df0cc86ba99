#pragma once
// A streamed answer translated on its way to the client, from the events of the upstream's
// API into those of the client's: a state machine fed the upstream's bytes in pieces of any
// size, appending the client's events to `out`. Pure: the service wraps one as a body source
// (service/translated_stream.h). Each API's translations to and from chat-completions are
// one of these; two of them chain through chat-completions (apis/bridge.h).

#include <string>
#include <string_view>

namespace kestorin {

class StreamTranslation {
 public:
  virtual ~StreamTranslation() = default;

  // Before the upstream's first byte: a client that is told at once its answer is coming.
  virtual void start(std::string& out) = 0;
  // Between any two events before the end: the client has waited long for the next one.
  virtual void ping(std::string& out) const = 0;
  virtual void feed(std::string_view bytes, std::string& out) = 0;
  // The upstream's body ended.
  virtual void finish(std::string& out) = 0;
  // The upstream's body broke off; `message` says how.
  virtual void fail(std::string_view message, std::string& out) = 0;
  // The last event has been written: nothing more will be.
  virtual bool done() const noexcept = 0;
  // That last event was an error.
  virtual bool failed() const noexcept = 0;
};

}  // namespace kestorin
