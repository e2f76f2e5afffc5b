"""Simulator client and its ``tcp-json`` wire protocol.

The names live in their modules (``client``, ``wire``, ``sim_status``); import
them from there.
"""
