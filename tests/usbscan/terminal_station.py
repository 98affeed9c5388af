"""What the terminal tests do to the 40-device station: read it, put it in
place in one step as a careful writer does, and move one board."""
import json
import os


def load(station):
    with open(station, encoding="utf-8") as f:
        return json.load(f)


def put(path, doc):
    with open(path + ".new", "w", encoding="utf-8") as f:
        json.dump(doc, f)
    os.replace(path + ".new", path)


def move_board(machine):
    """The board on port 3 of hub 1-1.1.1 moves to its free port 7."""
    hub = machine["hostControllers"][0]["rootHub"]["ports"][0]["hub"]["ports"][0]["hub"]["ports"][0]["hub"]
    hub["ports"][6], hub["ports"][2] = hub["ports"][2], None
