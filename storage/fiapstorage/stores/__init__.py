"""The stores of the readings."""
