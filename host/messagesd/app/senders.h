// The sender the send-test mode uses in the real program.
#pragma once

#include <memory>

#include "core/message_sender.h"

namespace messagesd {

std::unique_ptr<MessageSender> makeSender();

}  // namespace messagesd
