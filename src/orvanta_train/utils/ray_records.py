"""Ray's private records, read in one place.

Ray's public API does not say how often an actor's process was rebuilt, why
Ray ended an actor for good, or which resource requests wait for a node; its
control store does, in records whose layout may change with any Ray release.
Everything the package reads of them (the environment runners, the trainer's
recovery of runners, the simulator manager) goes through this module, so an
upgrade of Ray is checked here.
"""

from __future__ import annotations

from typing import Any, NamedTuple, Optional

__all__ = ["ActorRecord", "actor_record", "rebuilt_here", "queued_requests"]


class ActorRecord(NamedTuple):
    """One actor as Ray's control store records it."""

    state: str  # ALIVE, RESTARTING, PENDING_CREATION, DEPENDENCIES_UNREADY, DEAD; "" when Ray has no record
    restarts: int  # processes lost and rebuilt
    class_name: Optional[str]
    node_id: Optional[str]  # of the node it last ran on
    death: str  # why Ray ended it for good, in a line; "" when it did not, or does not say


def _death_text(cause: Any) -> str:
    """Ray's account of why an actor ended, in a line: the last line of the
    error of a creation task that failed, else the first line of Ray's message."""
    if cause is None:
        return ""
    fields = cause.ListFields()
    if not fields:
        return ""
    kind, context = fields[0][0].name, fields[0][1]
    what = ""
    if hasattr(context, "formatted_exception_string"):
        lines = str(context.formatted_exception_string).strip().splitlines()
        if lines:
            what = "it failed while being built: " + lines[-1]
    elif hasattr(context, "error_message"):
        lines = str(context.error_message).strip().splitlines()
        if lines:
            what = lines[0]
    what = what or kind
    return what[:300] + "..." if len(what) > 300 else what


def actor_record(actor_id: str) -> ActorRecord:
    """Ray's record of the actor ``actor_id`` (hex); its state is "" when Ray
    has none. Raises what Ray raises when it cannot say."""
    import ray._private.state

    info = ray._private.state.actors(actor_id=actor_id) or {}
    return ActorRecord(
        state=str(info.get("State", "")),
        restarts=int(info.get("NumRestarts", 0)),
        class_name=info.get("ActorClassName") or None,
        node_id=(info.get("Address") or {}).get("NodeID") or None,
        death=_death_text(info.get("DeathCause")),
    )


def rebuilt_here() -> bool:
    """Whether the calling actor runs in a process Ray rebuilt (what
    ``was_current_actor_reconstructed`` answers, without the deprecated
    property it reads: its warning would reach the user's log). False outside
    an actor."""
    import ray

    actor_id = ray.get_runtime_context().get_actor_id()
    return actor_id is not None and actor_record(actor_id).restarts != 0


def queued_requests(shape: dict) -> int:
    """How many requests for exactly the resources ``shape`` ({"CPU": 1.0},
    say) wait in Ray's queues for a node that has them free, or that has them
    at all. Raises what Ray raises when it cannot say."""
    from ray._private.worker import global_worker

    usage = global_worker.gcs_client.get_all_resource_usage(timeout=10)
    queued = 0
    for demand in usage.resource_usage_data.resource_load_by_shape.resource_demands:
        asked = dict(demand.shape)
        if asked.keys() == shape.keys() and all(float(asked[k]) == float(v) for k, v in shape.items()):
            queued += (demand.num_ready_requests_queued + demand.num_infeasible_requests_queued
                       + demand.backlog_size)
    return queued
