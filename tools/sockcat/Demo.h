#pragma once

namespace sockcat {

// `sockcat demo`: runs every demo kind over loopback, prints one table row for each and
// returns 0 only when every check of every kind passed.
int RunDemo();

}  // namespace sockcat
