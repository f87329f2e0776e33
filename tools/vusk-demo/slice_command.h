// "vusk-demo slice SRC OUTDIR": the offline form, without the service.
#pragma once

// Runs the command for main's arguments (argv[1] is "slice"); returns the
// exit status.
int run_slice_command(int argc, char** argv);
