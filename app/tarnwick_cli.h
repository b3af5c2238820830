// The proxy program's command line: no argument runs the proxy; --get-port
// asks the running proxy for its port; --control sends it a control command;
// --check reports on the configuration; --export-ca prints the CA
// certificate; --trust-ca and --untrust-ca add it to or remove it from the
// user's NSS databases; --help and --version say what they say.
#pragma once

// The program's exit status.
int TarnwickMain(int argc, char** argv);
