// Package apiclient declares the query sample record as the agent sends it.
package apiclient

// RuleResult is one failed rule of a sample.
type RuleResult struct {
	Id      string
	Message string
}

// ExplainError is the error of an explain request.
type ExplainError struct {
	Code    int
	CodeStr string
	Message string
}

// Ts is a count of Unix seconds.
type Ts uint32

// QuerySample is the full text of one selected query with its context.
type QuerySample struct {
	Query           uint64
	Database        string
	User            string
	Origin          string
	ApplicationName string
	Host            uint64
	Ts              Ts
	Latency         float64
	Text            []byte
	Truncated       bool
	SampleError     string
	SampleWarnings  uint32
	Plan            interface{}
	FailedRules     []RuleResult
	ExplainError    *ExplainError
	ConnectionId    string
	Internal        map[string][]byte
	TextEmptyReason string
}
