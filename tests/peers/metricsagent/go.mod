module metricsagent

go 1.19
