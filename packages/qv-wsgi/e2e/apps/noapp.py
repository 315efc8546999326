"""Imports fine but defines neither application nor app."""
VALUE = 1
