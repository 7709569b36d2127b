// Package agentipc declares the server-state record the metrics agent sends.
package agentipc

// MetricAgentDataType is the kind of a record: 0 none, 1 server variable.
type MetricAgentDataType uint8

// MetricAgentData is one typed name/value record.
type MetricAgentData struct {
	Type  MetricAgentDataType
	Name  string
	Value string
}
