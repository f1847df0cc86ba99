#pragma once
// The body of an answer that came through curl: the transfer's, read whole from what the
// transfer handed over or pulled chunk by chunk (transfer_wait.h).

#include <memory>

#include "backend/answer_body.h"

namespace kestorin::http::detail {

class Transfer;

std::unique_ptr<AnswerBody> curl_answer(std::shared_ptr<Transfer> transfer);

}  // namespace kestorin::http::detail
