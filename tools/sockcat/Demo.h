#pragma once

namespace sockcat {

// `sockcat demo`: runs every demo kind over loopback, prints one table row for each and
// returns 0 only when every check of every kind passed.
int RunDemo();
// The demo's row in the command list: it opens no session of its own.
class Session;
int RunDemoCommand(Session* session);

}  // namespace sockcat
