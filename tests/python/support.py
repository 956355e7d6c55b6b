"""Helpers shared by the Python tests."""

import varnel


def converted(obj, **options):
    """obj converted into varnel's values and back: compared against None, a value is reported
    whole as the old value of a type change at the root."""
    report = varnel.Varnel(obj, None, **options).to_dict()
    return report["type_changes"]["root"]["old_value"]
