"""Job-status API used by the trainer to report a run's state."""
