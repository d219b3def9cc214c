# Reliability: faults made real (descriptors exhausted, peers closed mid-transfer,
# exceptions at every step and from every creator) and load (many hauls at once, many
# connect/transfer/drop cycles).
