#include "app/runtime.h"

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <optional>
#include <system_error>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "app/abort.h"

namespace kestorin::app {

namespace asio = boost::asio;

struct Runtime::Impl {
  asio::io_context context;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work{
      context.get_executor()};
};

Runtime::Runtime() : impl_(std::make_unique<Impl>()) {}

unsigned Runtime::default_worker_count() {
  unsigned n = std::thread::hardware_concurrency();
  return n == 0 ? 1 : n;
}

Result<std::unique_ptr<Runtime>, std::string> Runtime::build(unsigned workers) {
  try {
    std::unique_ptr<Runtime> rt(new Runtime());
    if (workers == 0) workers = 1;
    rt->threads_.reserve(workers);
    for (unsigned i = 0; i < workers; ++i) {
      rt->threads_.emplace_back([ctx = &rt->impl_->context] {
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

asio::io_context& Runtime::context() { return impl_->context; }

void Runtime::shutdown() {
  if (!impl_) return;
  impl_->work.reset();
  impl_->context.stop();
  for (auto& t : threads_) {
    if (t.joinable()) t.join();
  }
  threads_.clear();
}

Runtime::~Runtime() { shutdown(); }

}  // namespace kestorin::app
