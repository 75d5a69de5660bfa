// The service's usage reports and crash delivery are its reporting room's.
#include "service/service_state.h"

namespace tavrel::service {

// Called once by the shell at window start; applies the settings' choice.
// A second call only logs.
void Service::StartUsageReports(const UsageReportOptions& options) { s_->reports_.StartUsageReports(options); }

}  // namespace tavrel::service
