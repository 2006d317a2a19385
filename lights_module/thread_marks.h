// Steps of the indicator threads and the arbitration where another thread
// may matter. The module's test build defines DREVIN_THREAD_MARKS, and the
// test's virtual clock may stop a thread at each mark and run the others
// first; the shipped module compiles every mark to nothing.
#ifndef DREVIN_LIGHTS_THREAD_MARKS_H
#define DREVIN_LIGHTS_THREAD_MARKS_H

#ifdef DREVIN_THREAD_MARKS
extern "C" void drevin_thread_mark(const char* step);
#define THREAD_MARK(step) drevin_thread_mark(step)
#else
#define THREAD_MARK(step) ((void)0)
#endif

#endif
