// Test hook of the worker threads: shared passes. A shared pass on several
// threads keeps a range for each worker it wants (the first ranges, one each)
// and returns only once each of them has run its own, so every such pass is
// split whatever the scheduler does: a test that compares results on several
// thread counts compares split runs even on a machine whose every core is
// busy. Results are the same (which thread runs a range changes nothing); the
// calling thread only waits longer. Passes are shared from the start when
// TOLVEK_THREAD_SHARE=1 (a program's test), and while a test turns them on.
// A worker that has not taken its range after a minute is lost, not late: the
// calling thread runs the range, says so on standard error, and counts it.
#pragma once

void tq_set_thread_share(bool on);
bool tq_get_thread_share();
// Kept ranges the calling thread ran for a worker that never came (0 while
// the pool works); the thread trace says it too.
long tq_thread_share_missed();
