// What a wait that a context bounds needs to know beyond the context itself: whether the context
// ended it, allowing for the deadline timer's delay, and how many deadlines the timer holds.
#pragma once

#include <cstddef>

#include "platform/Context.h"

namespace platform {

// Whether the context ended a wait: it has ended, or its deadline has passed and it ends within
// grace (the deadline timer may mark it a moment after a socket's equal deadline fired).
bool EndedOrDue(const Context& ctx, Context::Clock::duration grace);

// How many deadlines the process-wide timer still holds; a context that ends early releases its
// own at once.
std::size_t PendingDeadlines();

}  // namespace platform
