// The key manager's tracing convention: every public method writes "Begin!"
// on entry and "End!" before a successful return, and one error line per
// failure naming the failed call and its code. The tag is "Class::Method";
// the line number is that of the logging statement.
#ifndef TESSMOOR_FOUNDATION_SUPPORT_TRACE_H
#define TESSMOOR_FOUNDATION_SUPPORT_TRACE_H

#include "foundation/support/log_file.h"

#define KM_TRACE(tag, ...) ::tessmoor::CLogFile::GetInstance().WriteLog((tag), __LINE__, __VA_ARGS__)
#define KM_TRACE_ERROR(tag, ...) ::tessmoor::CLogFile::GetInstance().WriteErrorLog((tag), __LINE__, __VA_ARGS__)
#define KM_TRACE_BEGIN(tag) KM_TRACE((tag), "Begin!")
#define KM_TRACE_END(tag) KM_TRACE((tag), "End!")

#endif
