"""Steer lanternboard, the overlay renderer, from Python: start it, show pictures, switch
its surface off and on. Standard library only."""

__version__ = "0.9.0"

from lanternboard.board import Board, BoardError, find_program
from lanternboard.picture import (Clock, Emergency, Refused, Ticker, command_line,
                                  picture_line)

__all__ = ["Board", "BoardError", "find_program", "Clock", "Emergency", "Refused", "Ticker", "command_line", "picture_line"]
