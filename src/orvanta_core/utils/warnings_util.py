"""Warning filters for the modules that load the heavy dependencies."""

from __future__ import annotations

import warnings

# Deprecation noise from dependencies the user cannot act on.
_DEPRECATION_MODULES = r"^(ray|gymnasium|tree)(\.|$)"
# gymnasium's Box warns when float64 bounds are cast to float32.
_PRECISION_MESSAGE = r".*precision lowered"


def apply() -> None:
    """Add the SDK's ignore filters; calling it again adds nothing."""
    try:
        # filterwarnings removes an identical filter before inserting it, so
        # repeated calls keep exactly one copy of each.
        warnings.filterwarnings("ignore", category=DeprecationWarning,
                                module=_DEPRECATION_MODULES)
        warnings.filterwarnings("ignore", message=_PRECISION_MESSAGE,
                                category=UserWarning, module=r"^gymnasium(\.|$)")
    except Exception:  # warning setup must never break an import
        pass
