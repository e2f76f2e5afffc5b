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

__all__ = ["ActorRecord", "actor_record", "rebuilt_here", "nodes_with_free", "requests_waiting_for_room"]


class ActorRecord(NamedTuple):
    """One actor as Ray's control store records it."""

    state: str  # ALIVE, RESTARTING, PENDING_CREATION, DEPENDENCIES_UNREADY, DEAD; "" when Ray has no record
    restarts: int  # processes lost and rebuilt
    class_name: Optional[str]
    node_id: Optional[str]  # of the node it last ran on
    death: str  # why Ray ended it for good, in a line; "" when it did not, or does not say
    has_worker: bool = False  # a worker process holds it (one that may still be building it)


_NO_RECORD = ActorRecord("", 0, None, None, "", False)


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
    import ray
    import ray._private.state
    from ray.core.generated import gcs_pb2

    state = ray._private.state.state
    state._check_connected()
    raw = state.global_state_accessor.get_actor_info(ray.ActorID(bytes.fromhex(actor_id)))
    if raw is None:
        return _NO_RECORD
    data = gcs_pb2.ActorTableData.FromString(raw)
    return ActorRecord(
        state=gcs_pb2.ActorTableData.ActorState.Name(data.state),
        restarts=int(data.num_restarts),
        class_name=data.class_name or None,
        node_id=data.address.raylet_id.hex() or None,
        death=_death_text(data.death_cause),
        # Cleared while Ray rebuilds the actor, until a node grants it a worker.
        has_worker=bool(data.address.worker_id),
    )


def rebuilt_here() -> bool:
    """Whether the calling actor runs in a process Ray rebuilt (what
    ``was_current_actor_reconstructed`` answers, without the deprecated
    property it reads: its warning would reach the user's log). False outside
    an actor."""
    import ray

    actor_id = ray.get_runtime_context().get_actor_id()
    return actor_id is not None and actor_record(actor_id).restarts != 0


def nodes_with_free(shape: dict) -> int:
    """How many live nodes have the resources ``shape`` ({"CPU": 1.0}, say)
    free now. Raises what Ray raises when it cannot say."""
    from ray._private.worker import global_worker

    usage = global_worker.gcs_client.get_all_resource_usage(timeout=10)
    return sum(1 for node in usage.resource_usage_data.batch
               if all(node.resources_available.get(name, 0.0) >= float(amount) for name, amount in shape.items()))


def requests_waiting_for_room(shape: dict) -> int:
    """How many requests of exactly the resources ``shape`` the live nodes
    hold queued until some are free (or that no node could ever grant). An
    actor Ray rebuilds is given its resources before its new process starts,
    which on a busy machine takes a while: its node then has none free, yet the
    actor waits for no node, and it is not counted. Raises what Ray raises
    when it cannot say."""
    from ray._private.worker import global_worker

    wanted = {name: float(amount) for name, amount in shape.items() if float(amount) > 0}
    usage = global_worker.gcs_client.get_all_resource_usage(timeout=10)
    return sum(demand.num_ready_requests_queued + demand.num_infeasible_requests_queued
               for node in usage.resource_usage_data.batch
               for demand in node.resource_load_by_shape.resource_demands
               if {name: float(amount) for name, amount in demand.shape.items() if amount > 0} == wanted)
