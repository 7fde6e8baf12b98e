"""The network run's phases, in order: the one table that the run (when each
begins), the report (its column and window) and the plots (the span they
shade) read."""

import collections

# name: the phase's key in summary.json; title: its column in the table and
# its label in the pictures; start, end: the events (keys of the run's event
# record) that bound its window; heal: the event that ends its fault, None
# for a phase without one.
Phase = collections.namedtuple("Phase", "name title start end heal")

STEADY = Phase("steady", "steady, 2 +- 1 ms", "steady", "loss", None)
LOSS = Phase("loss", "1 % loss", "loss", "partition", "partition")
PARTITION = Phase("partition", "10 % cut from the primary", "partition", "primary_cut",
                  "partition_heal")
PRIMARY = Phase("primary", "primary cut", "primary_cut", "listener_cut", "primary_heal")
LISTENER = Phase("listener", "listener 1 cut", "listener_cut", "promotion", "listener_heal")
# The primary cut, the standby promoted while it is, and the old primary back
# as a second primary: last, since nothing after it has one primary.
PROMOTION = Phase("promotion", "promotion", "promotion", "end", "promotion_heal")

PHASES = (STEADY, LOSS, PARTITION, PRIMARY, LISTENER, PROMOTION)
# The event that ends the last phase, and the run.
END = PROMOTION.end
# When `pg_ctl promote` returned, when the old primary's marker was committed,
# and when the hosts' sessions on the promoted server were told to end.
PROMOTED = "promoted"
MARKER_COMMITTED = "marker"
SESSIONS_ENDED = "sessions_ended"


def cut_done(phase):
    """The event at which `phase`'s cut is in place (the rules applied)."""
    return phase.start + "_done"
