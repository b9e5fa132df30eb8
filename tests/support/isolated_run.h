#pragma once
// How every test program, and every benchmark that starts the service, sshd
// or accounts, starts when it runs as root: it first reclaims what
// killed runs left behind (run_ledger.h), opens a ledger of its own, and then
// runs itself again in a PID namespace of its own, with a small init of ours
// as the namespace's first process. Whatever a test starts (a service that
// the service manager detached with setsid, sshd and its sessions, proxies,
// Xvfb, a desktop stand-in) lives in that namespace, and the kernel ends
// every process in it once its init ends: when the test program ends, and
// when the launcher is killed (ctest's limit, a SIGKILL), since the init dies
// with the launcher. Once the namespace is gone the launcher reclaims the
// run's directories and accounts itself.
//
// Inside the namespace the test program sees only its own processes in
// /proc (a proc mounted for it, in a mount namespace of its own); pids,
// pidfds, SO_PEERCRED and audit sessions work as outside, in its own numbers.

namespace test_support {

// True when this process should run the tests through run_isolated: root,
// not yet inside a run (no ledger named), and not just listing the tests.
bool isolation_wanted(int argc, char **argv);

// Runs this program again inside a namespace as described above and returns
// its exit status; a program killed by a signal is ended here by the same
// signal.
int run_isolated(int argc, char **argv);

}  // namespace test_support
