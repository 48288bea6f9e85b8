"""Synthetic archives and stand-in peers for scripts/run, the tests and the benchmark.

Every name, date and picture in here is invented and comes from a fixed seed.
"""
