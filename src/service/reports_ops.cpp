// The service's usage reports and crash delivery are its reporting room's.
#include "service/service_state.h"

namespace tavrel::service {

void Service::StartUsageReports(const UsageReportOptions& options) { s_->reports_.StartUsageReports(options); }

}  // namespace tavrel::service
