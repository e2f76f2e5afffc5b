import asyncio
import json
import os

import pytest

from orvanta_api import controller as api
from orvanta_api.controller import ControllerService, JobStatusEnum


@pytest.fixture()
def status_file(tmp_path, monkeypatch):
    path = tmp_path / "status" / "job-status.jsonl"
    path.parent.mkdir()
    monkeypatch.setattr(api, "STATUS_FILE", str(path))
    monkeypatch.setattr(ControllerService, "sent", [])
    return path


def test_statuses_are_appended_as_json_lines(status_file):
    asyncio.run(ControllerService().send_status(JobStatusEnum.STARTED))
    asyncio.run(ControllerService().send_status(JobStatusEnum.DONE))  # a new service per report
    lines = [json.loads(line) for line in status_file.read_text().splitlines()]
    assert [r["status"] for r in lines] == ["started", "done"]
    assert all(list(r) == ["ts", "status", "pid"] and r["pid"] == os.getpid() for r in lines)
    assert ControllerService.sent == [JobStatusEnum.STARTED, JobStatusEnum.DONE]


@pytest.mark.parametrize("bad", ["done", None, 1])
def test_non_member_status_is_refused_and_nothing_written(status_file, bad):
    with pytest.raises(TypeError, match="JobStatusEnum"):
        asyncio.run(ControllerService().send_status(bad))
    assert not status_file.exists() and ControllerService.sent == []


def test_relative_status_file_resolves_against_current_directory(tmp_path, monkeypatch):
    monkeypatch.setattr(api, "STATUS_FILE", "job-status.jsonl")
    monkeypatch.setattr(ControllerService, "sent", [])
    monkeypatch.chdir(tmp_path)
    asyncio.run(ControllerService().send_status(JobStatusEnum.STOPPED))
    assert json.loads((tmp_path / "job-status.jsonl").read_text())["status"] == "stopped"


def test_write_errors_propagate_and_status_is_not_recorded(tmp_path, monkeypatch):
    monkeypatch.setattr(api, "STATUS_FILE", str(tmp_path / "missing-dir" / "s.jsonl"))
    monkeypatch.setattr(ControllerService, "sent", [])
    with pytest.raises(FileNotFoundError):
        asyncio.run(ControllerService().send_status(JobStatusEnum.FAILED))
    assert ControllerService.sent == []


def test_enum_values_are_lower_case_names():
    assert {m.name.lower(): m.value for m in JobStatusEnum} == {
        "started": "started", "done": "done", "stopped": "stopped", "failed": "failed"}
    assert f"{JobStatusEnum.DONE}" == "done"
