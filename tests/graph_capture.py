"""Graph capture as a caller does it: what a body enqueues on a fresh stream is recorded into a
graph, instantiated, and replayed on that stream."""


class Capture:
    """Captures what the body enqueues on a fresh stream; `replay()` runs the graph."""

    def __init__(self, rt):
        self.rt, self.stream, self.graph, self.exe = rt, rt.stream_create(), None, None

    def __enter__(self):
        self.rt.begin_capture(self.stream)
        return self

    def __exit__(self, exc_type, *rest):
        graph = self.rt.end_capture(self.stream)
        if exc_type is None:
            self.graph, self.exe = graph, self.rt.graph_instantiate(graph)
        elif graph:
            self.rt.graph_destroy(graph)
        return False

    def replay(self):
        self.rt.graph_launch(self.exe, self.stream)
        self.rt.stream_synchronize(self.stream)

    def close(self):
        if self.exe:
            self.rt.graph_exec_destroy(self.exe)
            self.rt.graph_destroy(self.graph)
        self.rt.stream_destroy(self.stream)


def run_captured(rt, enqueue):
    """Captures `enqueue(stream)` into a graph on a new stream, runs the graph once and waits."""
    captured = Capture(rt)
    try:
        with captured:
            enqueue(captured.stream)
        captured.replay()
    finally:
        captured.close()
