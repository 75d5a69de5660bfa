// The service's usage reports and crash delivery are its reporting room's.
#include "service/service.h"

namespace tavrel::service {

void Service::StartUsageReports(const UsageReportOptions& options) { reports_.StartUsageReports(options); }

}  // namespace tavrel::service
