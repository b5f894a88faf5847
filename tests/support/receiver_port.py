"""The receiver port for a test script, by the one rule of tests/support/free_ports.h."""

import subprocess


def free_receiver_port(program):
    """A port for --port printed by `program` (tests/support's free_receiver_port): it and the
    further ports the receiver may try were free a moment ago, outside the kernel's ephemeral
    range."""
    return int(subprocess.run([program], check=True, capture_output=True, text=True).stdout)
