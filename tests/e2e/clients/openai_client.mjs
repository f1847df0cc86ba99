// Drives the proxy with the official openai package, as an application would.
// Usage: node openai_client.mjs <scenario> <baseURL> <apiKey>
// Prints one JSON document on stdout: {"request": <params sent>, "result": <what the SDK gave>}.
// Exit status 1 when the SDK threw where the scenario did not expect it; the printed document
// then carries "failure" with the error's fields instead.
import OpenAI from 'openai';

const MODEL = 'remote-model';

const WEATHER_PARAMETERS = {
  type: 'object',
  properties: { city: { type: 'string' }, unit: { type: 'string', enum: ['c', 'f'] } },
  required: ['city', 'unit'],
  additionalProperties: false,
};

// The tool definition applications send.
const TOOLS = {
  tools: { name: 'get_weather', description: 'Current weather for a city', parameters: WEATHER_PARAMETERS },
  strict_tools: {
    name: 'get_weather',
    description: 'Current weather for a city',
    parameters: WEATHER_PARAMETERS,
    strict: true,
  },
};

function errorFields(err) {
  return {
    name: err?.constructor?.name ?? typeof err,
    message: String(err?.message ?? err),
    isApiError: err instanceof OpenAI.APIError,
    isAuthenticationError: err instanceof OpenAI.AuthenticationError,
    status: err?.status ?? null,
    code: err?.code ?? null,
    error: err?.error ?? null,
  };
}

function toolScenario(name) {
  return async (client) => {
    const fn = TOOLS[name];
    const request = {
      model: MODEL,
      messages: [{ role: 'user', content: 'What is the weather in Oslo?' }],
      tools: [{ type: 'function', function: fn }],
      tool_choice: { type: 'function', function: { name: fn.name } },
    };
    // parse() checks strict tools and parses their calls' arguments itself.
    const completion = fn.strict
      ? await client.chat.completions.parse(request)
      : await client.chat.completions.create(request);
    const message = completion.choices[0].message;
    return {
      request,
      result: {
        finish_reason: completion.choices[0].finish_reason,
        content: message.content ?? null,
        tool_calls: (message.tool_calls ?? []).map((call) => ({
          id: call.id,
          type: call.type,
          name: call.function.name,
          arguments: JSON.parse(call.function.arguments),
          parsed_arguments: call.function.parsed_arguments ?? null,
        })),
      },
    };
  };
}

const scenarios = {
  async complete(client) {
    const request = {
      model: MODEL,
      messages: [
        { role: 'system', content: 'Answer briefly.' },
        { role: 'user', content: 'Say hello to the proxy' },
      ],
      temperature: 0.25,
      max_tokens: 64,
    };
    const { data, response } = await client.chat.completions.create(request).withResponse();
    return {
      request,
      result: {
        status: response.status,
        content: data.choices[0].message.content,
        finish_reason: data.choices[0].finish_reason,
        usage: data.usage ?? null,
        id: data.id,
      },
    };
  },

  async stream(client) {
    const request = {
      model: MODEL,
      messages: [{ role: 'user', content: 'Count to three, slowly' }],
      stream: true,
    };
    const stream = await client.chat.completions.create(request);
    const pieces = [];
    let finish = null;
    let usage = null;
    let chunks = 0;
    for await (const chunk of stream) {
      chunks += 1;
      for (const choice of chunk.choices) {
        if (choice.delta?.content) pieces.push(choice.delta.content);
        if (choice.finish_reason) finish = choice.finish_reason;
      }
      if (chunk.usage) usage = chunk.usage;
    }
    return {
      request,
      result: { content: pieces.join(''), pieces, chunks, finish_reason: finish, usage },
    };
  },

  tools: toolScenario('tools'),
  strict_tools: toolScenario('strict_tools'),

  async unauthorized(client) {
    const request = { model: MODEL, messages: [{ role: 'user', content: 'hello' }] };
    try {
      const data = await client.chat.completions.create(request);
      return { request, result: { threw: false, data } };
    } catch (err) {
      if (!(err instanceof OpenAI.APIError) || err instanceof OpenAI.APIConnectionError) throw err;
      return { request, result: { threw: true, ...errorFields(err) } };
    }
  },
};

async function main() {
  const [scenario, baseURL, apiKey] = process.argv.slice(2);
  const run = scenarios[scenario];
  if (!run || !baseURL || apiKey === undefined) {
    console.error(`usage: node openai_client.mjs <${Object.keys(scenarios).join('|')}> <baseURL> <apiKey>`);
    process.exit(2);
  }
  // No retries: every request the proxy sees must be one the test planned.
  const client = new OpenAI({ baseURL, apiKey, maxRetries: 0, timeout: 15_000 });
  try {
    process.stdout.write(JSON.stringify(await run(client)) + '\n');
  } catch (err) {
    process.stdout.write(JSON.stringify({ failure: errorFields(err) }) + '\n');
    process.exitCode = 1;
  }
}

await main();
