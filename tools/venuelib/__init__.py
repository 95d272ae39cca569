"""The guest side of a simulated device or mesh: guests in network namespaces of their
own doing what a phone does (tools/burst, tools/venue)."""
