// The shell's run routine, setup, boot task and exit handling.
