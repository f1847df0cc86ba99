#include "app/runtime.h"

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <optional>
#include <system_error>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include "app/abort.h"
#include "common/cpu_count.h"
#include "common/limits.h"
#include "log/sinks.h"

namespace kestorin::app {

namespace asio = boost::asio;

struct Runtime::Impl {
  // Run by one thread only: the scheduler may skip its cross-thread hand-offs.
  struct Context : asio::io_context {
    Context() : asio::io_context(1) {}
    // Destroys the pending handlers; the context itself stays usable for destruction.
    using asio::io_context::shutdown;
  };
  struct Worker {
    Context context;
    // Wakes the loop to write the console lines its handlers held back.
    asio::steady_timer console_flush{context};
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work{
        context.get_executor()};
  };
  std::vector<std::unique_ptr<Worker>> workers;
};

Runtime::Runtime() : impl_(std::make_unique<Impl>()) {}

unsigned Runtime::default_worker_count() { return usable_cpu_count(); }

Result<std::unique_ptr<Runtime>, std::string> Runtime::build(unsigned workers) {
  try {
    std::unique_ptr<Runtime> rt(new Runtime());
    if (workers == 0) workers = 1;
    for (unsigned i = 0; i < workers; ++i) rt->impl_->workers.push_back(std::make_unique<Impl::Worker>());
    rt->threads_.reserve(workers);
    for (unsigned i = 0; i < workers; ++i) {
      rt->threads_.emplace_back([worker = rt->impl_->workers[i].get()] {
        auto* ctx = &worker->context;
        // Console lines of a short while go out together (a worker logs every request);
        // the thread writes what is left when it ends.
        log::batch_console_on_this_thread(
            [](void* loop) {
              auto& timer = static_cast<Impl::Worker*>(loop)->console_flush;
              timer.expires_after(limits::console_hold);
              timer.async_wait([](const boost::system::error_code&) { log::flush_thread_console(); });
            },
            worker);
        try {
          ctx->run();
        } catch (const std::exception& e) {
          // Handlers are expected to catch their own failures; one that escapes is a bug.
          abort_process(std::string("uncaught exception on a runtime worker: ") + e.what());
        } catch (...) {
          abort_process("uncaught exception on a runtime worker");
        }
      });
    }
    return rt;
  } catch (const std::system_error& e) {
    // The partly built runtime's destructor joins the threads that did start.
    return Unexpected(std::string(e.what()));
  } catch (const std::exception& e) {
    return Unexpected(std::string(e.what()));
  }
}

asio::io_context& Runtime::context() { return impl_->workers.front()->context; }

std::vector<asio::io_context*> Runtime::contexts() const {
  std::vector<asio::io_context*> out;
  for (const auto& w : impl_->workers) out.push_back(&w->context);
  return out;
}

void Runtime::shutdown() {
  if (!impl_) return;
  for (auto& w : impl_->workers) {
    w->work.reset();
    w->context.stop();
  }
  for (auto& t : threads_) {
    if (t.joinable()) t.join();
  }
  threads_.clear();
}

Runtime::~Runtime() {
  shutdown();
  if (!impl_) return;
  // A pending handler of one worker may own objects of another worker's context (a
  // transfer on the first worker's curl state, awaited from another worker): every
  // context drops its handlers before any context is destroyed.
  for (auto& w : impl_->workers) w->context.shutdown();
}

}  // namespace kestorin::app
