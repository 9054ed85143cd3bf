#pragma once

// sockcat's commands, one row each, in the order of the usage text. Adding a command is a
// row here, a file NAMECommand.cpp with its run function, and its lines in both READMEs.
//
//   X(Enumerator, name, operands, options, opensEndpoint, run, usage)
//
// name and operands make the synopsis ("mcast GROUP PORT"); each operand's word names the
// parser that reads it (HOST, GROUP, PORT: kOperands in Options.cpp); options: the options
// that the command takes, one word each; opensEndpoint: false for a command that runs
// without a session (standard output, signals) of its own; run: int run(Session*), which
// runs the command and returns the exit status; usage: the command's lines of the usage
// text. Both READMEs list the commands too; a test holds them against these rows.
#define SOCKCAT_COMMANDS(X)                                                                     \
  X(Listen, "listen", "PORT",                                                                   \
    "--count --idle --echo --clients --once --save --raw --chunk --packet --bind --send-queue " \
    "--send-timeout --receive-timeout --stats --quiet",                                         \
    true, RunListenCommand,                                                                     \
    "  sockcat listen PORT [--bind ADDR]   framed TCP server (a CListenSocket subclass; "       \
    "every client accepted)\n"                                                                  \
    "  sockcat --packet listen PORT        packet TCP server (CListenSocket2)\n")               \
  X(Connect, "connect", "HOST PORT",                                                            \
    "--count --idle --echo --save --raw --chunk --packet --connect-timeout --send-queue "       \
    "--send-timeout --receive-timeout --stats --quiet",                                         \
    true, RunConnectCommand,                                                                    \
    "  sockcat connect HOST PORT           framed TCP client (CTcpSocket)\n"                    \
    "  sockcat --packet connect HOST PORT  packet TCP client (CTcpSocket2)\n")                  \
  X(Mcast, "mcast", "GROUP PORT",                                                               \
    "--count --idle --save --raw --chunk --packet --mode --iface --send-thread --stats "        \
    "--quiet",                                                                                  \
    true, RunMcastCommand,                                                                      \
    "  sockcat mcast GROUP PORT [--mode recv|send|both] [--iface ADDR] [--packet] "             \
    "[--send-thread]\n"                                                                         \
    "                                      IPv4 multicast member (CUdpSocket; --packet: "       \
    "CUdpSocket2)\n")                                                                           \
  X(Demo, "demo", "", "", false, RunDemoCommand,                                                \
    "  sockcat demo                        loopback tour of every endpoint kind built so "      \
    "far; prints a table\n"                                                                     \
    "                                      (kind, messages, bytes, time, result); exit 0 "      \
    "only if every check passed\n")
