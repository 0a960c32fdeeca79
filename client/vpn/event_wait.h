// The client's one way to wait on its own thread: events keep being processed (sockets,
// timers, the other parts' handlers) until a condition holds. The thread sleeps in the event
// dispatcher between events instead of polling.
#pragma once

#include <functional>

// Processes events until done() holds; done() is tested before the first wait and after every
// batch of events. With a timeoutMs >= 0 it also ends when that much time has passed and then
// returns done() as it is; the deadline arms a timer of its own so that an idle thread wakes.
bool WaitProcessingEvents(const std::function<bool()> &done, int timeoutMs = -1);

// Blocks the thread without processing events, as the fixed pauses of the management dialogue
// do; the time is added to a counter so that a measurement can tell it apart from the rest.
void FixedSleep(int milliseconds);
// A fixed pause that keeps events running (Delay), counted like FixedSleep.
void FixedDelay(int milliseconds);
long long FixedSleepTotalMs();
