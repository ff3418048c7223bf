// Host builds only: capture of log lines for tests. Lines have the form "L TAG: text"
// with L one of V D I W E F.
#ifndef VL_LOG_CAPTURE_H
#define VL_LOG_CAPTURE_H

#ifdef __cplusplus
extern "C" {
#endif

// Starts capturing (clearing earlier lines); quiet != 0 also stops printing to stderr.
void vl_log_capture_begin(int quiet);
int vl_log_capture_count(void);
// Copies line `index` into out; its length, or -1 when there is no such line.
int vl_log_capture_line(int index, char* out, int out_size);
void vl_log_capture_end(void);

#ifdef __cplusplus
}
#endif

#endif
